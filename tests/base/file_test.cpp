// Reading a file out of the user's folders never waits on it: a named pipe
// or a link is answered at once, whoever reads it.
#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>

#include "support/temp_dir.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

// What read_without_waiting answers: "bytes:<text>", "none" or "error".
std::string outcome(const fs::path& path, Links links) {
  auto read = read_without_waiting(path, links);
  if (!read) return "error";
  return *read ? "bytes:" + **read : "none";
}

TEST(ReadWithoutWaiting, AnswersEveryKindOfFileAtOnce) {
  testing::TempDir dir;
  std::ofstream(dir / "note.md") << "text";
  fs::create_symlink(dir / "note.md", dir / "link.md");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "pipe.md").c_str(), 0644), 0);
  const struct {
    const char* name;
    Links links;
    const char* want;
  } cases[] = {
      {"note.md", Links::kRefuse, "bytes:text"}, {"link.md", Links::kRefuse, "none"},
      {"link.md", Links::kFollow, "bytes:text"}, {"pipe.md", Links::kRefuse, "none"},
      {"pipe.md", Links::kFollow, "none"},       {"folder", Links::kFollow, "none"},
      {"gone.md", Links::kFollow, "error"},
  };
  for (const auto& c : cases) {
    const fs::path path = dir / c.name;
    auto read = std::async(std::launch::async, [&] { return outcome(path, c.links); });
    if (read.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the read waits for a writer";
      const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);  // lets it go, so that the test can end
      if (writer >= 0) ::close(writer);
    }
    EXPECT_EQ(read.get(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace korvel
