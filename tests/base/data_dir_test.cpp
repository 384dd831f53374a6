/*
 * Checks which folder `data_dir()` picks from the environment and that it creates it, open to the
 * owner only. KORVEL_DATA comes first, then an absolute XDG_DATA_HOME, then HOME. The variables
 * are read again on each call, so every test sets them for its own scope before asking.
 */
#include "base/data_dir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Answers the permission bits without the file type, or -1, which matches no mode, when the path
// cannot be read.
int mode_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

TEST(DataDir, ChoosesItsFolderFromTheEnvironment) {
  TempDir dir;
  struct Case {
    const char* korvel_data;
    const char* xdg;
    const char* home;
    fs::path expected;
  } cases[] = {
      {"/X/deep/er", nullptr, "/H", "/X/deep/er"},  // taken verbatim (created below a temp root)
      {nullptr, "/XDG", "/H", "/XDG/korvel"},
      {nullptr, "relative", "/H", "/H/.local/share/korvel"},  // a relative XDG_DATA_HOME is ignored
      {nullptr, "", "/H", "/H/.local/share/korvel"},
      {nullptr, nullptr, "/H", "/H/.local/share/korvel"},
  };
  for (const auto& c : cases) {
    // Moves absolute values below the temp folder, so "/XDG" becomes "<temp>/XDG"; relative and
    // empty ones stay as they are, since that is what their cases test.
    auto under = [&](const char* v) -> std::string {
      return v == nullptr || v[0] != '/' ? (v ? v : "") : (dir.path().string() + v);
    };
    std::string kd = under(c.korvel_data), xdg = under(c.xdg), home = under(c.home);
    ScopedEnv e1("KORVEL_DATA", c.korvel_data ? kd.c_str() : nullptr);
    ScopedEnv e2("XDG_DATA_HOME", c.xdg ? xdg.c_str() : nullptr);
    ScopedEnv e3("HOME", home.c_str());
    // Joined as strings because `/` with an absolute right-hand path would drop the temp folder.
    fs::path expected = dir.path().string() + c.expected.string();
    EXPECT_EQ(data_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected)) << expected;
    EXPECT_EQ(mode_of(expected), 0700);
  }
}

TEST(DataDir, EmptyValueMeansTheWorkingFolder) {
  ScopedEnv e("KORVEL_DATA", "");
  EXPECT_EQ(data_dir(), fs::path());
  EXPECT_EQ(data_dir() / "launch.log", fs::path("launch.log"));
}

TEST(DataDir, NoHomeGivesARelativeFolder) {
  TempDir dir;
  ScopedEnv e1("KORVEL_DATA", nullptr);
  ScopedEnv e2("XDG_DATA_HOME", nullptr);
  ScopedEnv e3("HOME", nullptr);
  auto old = fs::current_path();
  // The answer is relative and gets created, so the working folder is moved first; it belongs to
  // the whole process and is put back below.
  fs::current_path(dir.path());
  EXPECT_EQ(data_dir(), fs::path(".local/share/korvel"));
  EXPECT_TRUE(fs::is_directory(dir / ".local/share/korvel"));
  fs::current_path(old);
}

TEST(DataDir, AFileInTheWayIsIgnored) {
  TempDir dir;
  testing::write_file(dir / "blocked", "x");
  // `blocked` is a file, so no folder can be made beneath it; the path is still answered.
  std::string path = (dir / "blocked" / "korvel").string();
  ScopedEnv e("KORVEL_DATA", path.c_str());
  EXPECT_EQ(data_dir(), fs::path(path));
}

}  // namespace
}  // namespace korvel
