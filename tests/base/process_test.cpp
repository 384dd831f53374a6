/*
 * Runs real child programs through run_process and checks the outcome it returns: both output
 * streams, the exit code or signal, and the timeout flag. A child that ran badly still gives an
 * outcome, which process_error turns into a sentence; only a failure to start gives an error.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include <chrono>

namespace korvel {
namespace {

using namespace std::chrono_literals;

TEST(Process, ArgumentsReachTheChildVerbatim) {
  // A shell would expand these; argv must pass them untouched.
  auto out = run_process({"printf", "%s|", "$HOME", "a b", "*", "; rm -rf /"});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->ok());
  // printf repeats its format for each argument, so the bars show where each one ended.
  EXPECT_EQ(out->out, "$HOME|a b|*|; rm -rf /|");
}

TEST(Process, FeedsInputAndSeparatesStreams) {
  // cat writes while it reads, so a parent that sent all the input before reading would deadlock
  // with it.
  std::string big(1 << 20, 'x');  // larger than a pipe's buffer both ways
  auto out = run_process({"sh", "-c", "cat; echo oops >&2"}, {.input = big});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out.size(), big.size());
  EXPECT_EQ(out->err, "oops\n");
  EXPECT_EQ(out->exit_code, 0);
}

TEST(Process, ReportsExitStatusAndSignals) {
  auto exited = run_process({"sh", "-c", "echo why >&2; exit 3"});
  ASSERT_TRUE(exited);
  EXPECT_EQ(exited->exit_code, 3);
  EXPECT_EQ(process_error("sh", *exited).message, "sh: exited with status 3: why");

  // $$ is the shell's own id, so the shell itself dies of SIGTERM (15) and has no exit status.
  auto killed = run_process({"sh", "-c", "kill -TERM $$"});
  ASSERT_TRUE(killed);
  EXPECT_FALSE(killed->exit_code.has_value());
  EXPECT_EQ(killed->signal, 15);
  EXPECT_FALSE(killed->ok());
}

TEST(Process, DeadlineKillsAndReapsAHungChild) {
  auto out = run_process({"sh", "-c", "echo started; exec sleep 30"}, {.deadline = 200ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
  EXPECT_FALSE(out->ok());
  EXPECT_EQ(out->out, "started\n");
  EXPECT_EQ(process_error("sleep", *out).message, "sleep: timed out");
}

TEST(Process, DeadlineAlsoCoversAChildThatClosedItsOutput) {
  // Both pipes reach end of file at once, so the wait for the exit must keep to the deadline too.
  auto out = run_process({"sh", "-c", "exec >/dev/null 2>&1; sleep 30"}, {.deadline = 200ms});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->timed_out);
}

TEST(Process, MissingProgramIsAnError) {
  auto out = run_process({"korvel-no-such-program"});
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message.find("korvel-no-such-program"), std::string::npos);
}

TEST(Process, WorkingFolderAndEnvironment) {
  auto out = run_process({"sh", "-c", "pwd; echo $KORVEL_PROBE"}, {.cwd = "/tmp", .env = {{"KORVEL_PROBE", "yes"}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "/tmp\nyes\n");
}

TEST(Process, ChildThatStopsReadingDoesNotEndUs) {
  // head leaves after one byte; writing on to its closed pipe raises SIGPIPE, which by default
  // would end the test process.
  std::string big(4 << 20, 'x');
  auto out = run_process({"head", "-c", "1"}, {.input = big, .deadline = 5s});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->out, "x");
}

}  // namespace
}  // namespace korvel
