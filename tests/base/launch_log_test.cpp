/*
 * Checks the lines launch_log appends to launch.log in the folder KORVEL_DATA names, and their
 * copy on standard error behind "korvel: ". The tests set the variable first, log, and then read
 * the file back. A line holds the time in seconds, a [main] or [worker] tag for the calling
 * thread, and the message as given. The variable, the recorded main thread, descriptor 2 and the
 * working folder belong to the whole process, so tests that share a process must not overlap.
 */
#include "base/launch_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Captures what is written to standard error while it lives.
class StderrCapture {
 public:
  explicit StderrCapture(const std::filesystem::path& file) {
    fflush(stderr);
    // The duplicate keeps the real standard error open, so the destructor can put it back.
    // Redirecting the descriptor also catches writes that bypass stdio.
    saved_ = ::dup(2);
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, 2);
    ::close(fd);
  }
  ~StderrCapture() {
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST(LaunchLog, LineShapeAndStandardErrorCopy) {
  TempDir dir;
  ScopedEnv data("KORVEL_DATA", (dir / "data").c_str());
  {
    StderrCapture capture(dir / "stderr");
    // A new thread gets the [worker] tag whichever thread was recorded as main. It is joined
    // before the capture ends, so its copy lands in the file.
    std::thread([] { launch_log("sources: added /x"); }).join();
  }
  auto file = testing::read_file(dir / "data" / "launch.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(file, m, std::regex("t=([1-9][0-9]*)  \\[worker\\] sources: added /x\n")));
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(std::abs(std::stoll(m[1]) - now.count()), 5);
  EXPECT_EQ(testing::read_file(dir / "stderr"), "korvel: " + file);
}

TEST(LaunchLog, MainTagOnlyOnTheRecordedThread) {
  TempDir dir;
  ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  record_main_thread();
  launch_log("on main");
  std::thread([] { launch_log("elsewhere"); }).join();
  auto lines = lines_of(testing::read_file(dir / "launch.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("  [main] on main"), std::string::npos);
  EXPECT_NE(lines[1].find("  [worker] elsewhere"), std::string::npos);
}

TEST(LaunchLog, MessageWithLineFeedIsWrittenAsIs) {
  TempDir dir;
  ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  launch_log("first\nsecond");
  auto lines = lines_of(testing::read_file(dir / "launch.log"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind("t=", 0), 0u);
  // The second half has no time or tag, so a reader of the log cannot expect a prefix on every
  // line.
  EXPECT_EQ(lines[1], "second");
}

TEST(LaunchLog, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  StderrCapture capture(dir / "stderr");
  const std::string payload(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) launch_log("index: " + std::to_string(t) + "-" + std::to_string(i) + " " + payload);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = lines_of(testing::read_file(dir / "launch.log"));
  // 8 threads times 200 messages; a torn or merged line would change this count or miss the shape
  // below.
  ASSERT_EQ(lines.size(), 1600u);
  std::regex shape("t=[0-9]+  \\[(main|worker)\\] index: [0-7]-[0-9]+ p{300}");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, shape)) << line;
}

TEST(LaunchLog, UnwritableFolderStillReturnsAndEchoes) {
  if (::geteuid() == 0) {
    // root ignores folder permissions: put a file where the folder should be
    TempDir dir;
    testing::write_file(dir / "file", "x");
    // A path below a plain file cannot be created even by root, so writing the log fails here too.
    ScopedEnv data("KORVEL_DATA", (dir / "file").c_str());
    StderrCapture capture(dir / "stderr");
    launch_log("still here");
    EXPECT_NE(testing::read_file(dir / "stderr").find("] still here\n"), std::string::npos);
    return;
  }
  TempDir dir;
  ::chmod(dir.path().c_str(), 0500);
  // The parent may be read and searched but not written, so "sub" cannot be created in it.
  ScopedEnv data("KORVEL_DATA", (dir / "sub").c_str());
  launch_log("still here");
  EXPECT_FALSE(std::filesystem::exists(dir / "sub"));
}

TEST(LaunchLog, EmptyDataValueWritesToTheWorkingFolder) {
  TempDir dir;
  ScopedEnv data("KORVEL_DATA", "");
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  launch_log("here");
  // Put back before the check, so that later tests do not run inside the temporary folder.
  std::filesystem::current_path(old);
  EXPECT_NE(testing::read_file(dir / "launch.log").find("] here\n"), std::string::npos);
}

}  // namespace
}  // namespace korvel
