#include "stt/line_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "stt/child.h"

namespace korvel::stt {
namespace {

struct Pipe {
  int read = -1, write = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read = fds[0];
    write = fds[1];
  }
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];  // small reads on purpose: the writers often wait on a full pipe
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n > 0)
      text.append(buffer, std::size_t(n));
    else if (errno != EINTR)
      break;
  }
  return text;
}

// Lines far longer than a pipe holds, from many threads at once, into a
// non-blocking pipe (so that most writes are short): every line comes out
// whole and none is lost.
TEST(LineWriter, LinesFromManyThreadsStayWhole) {
  Pipe pipe;
  ::fcntl(pipe.write, F_SETFL, ::fcntl(pipe.write, F_GETFL) | O_NONBLOCK);
  LineWriter writer(pipe.write);
  std::string text;
  std::thread reader([&] { text = read_all(pipe.read); });
  std::vector<std::string> expected;
  std::vector<std::thread> writers;
  for (int t = 0; t < 6; ++t) {
    for (int i = 0; i < 8; ++i)
      expected.push_back(
          nlohmann::json{{"text", std::string(std::size_t(1000 + 30000 * i), char('a' + t))}, {"n", i}}.dump());
    writers.emplace_back([&writer, t] {
      for (int i = 0; i < 8; ++i)
        EXPECT_EQ(writer.write({{"text", std::string(std::size_t(1000 + 30000 * i), char('a' + t))}, {"n", i}}),
                  WriteOutcome::written);
    });
  }
  for (auto& w : writers) w.join();
  ::close(pipe.write);
  pipe.write = -1;
  reader.join();
  std::vector<std::string> lines = testing::lines_of(text);
  ASSERT_EQ(text.back(), '\n');
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_TRUE(lines == expected) << "lines were split, mixed or lost";
}

TEST(LineWriter, AGoneReaderEndsWritingQuietly) {
  ignore_sigpipe();  // as the program does first; otherwise this test would die
  Pipe pipe;
  LineWriter writer(pipe.write);
  EXPECT_FALSE(writer.reader_gone());
  EXPECT_EQ(writer.write({{"ok", true}}), WriteOutcome::written);
  ::close(pipe.read);
  pipe.read = -1;
  EXPECT_TRUE(writer.reader_gone());
  EXPECT_EQ(writer.write({{"ok", true}}), WriteOutcome::reader_gone);
  EXPECT_EQ(writer.write({{"ok", true}}), WriteOutcome::reader_gone);
}

TEST(LineWriter, AFailedWriteIsFinal) {
  ignore_sigpipe();
  Pipe pipe;
  LineWriter writer(pipe.write);
  ::close(pipe.read);
  pipe.read = -1;
  EXPECT_EQ(writer.write({{"error", "x"}}), WriteOutcome::reader_gone);
  EXPECT_TRUE(writer.reader_gone());
}

}  // namespace
}  // namespace korvel::stt
