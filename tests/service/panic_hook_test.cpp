// The fault hook: fatal signals, std::terminate and failures caught at
// thread entries and command bodies, each run in a child process.
#include "service/panic_hook.h"

#include <gtest/gtest.h>

#include <csignal>

#include "base/threads.h"
#include "service/report_queue.h"
#include "base/command_table.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using testing::ScopedEnv;

std::vector<Report> stored_reports(const std::filesystem::path& data) {
  std::vector<Report> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(data / "reports", ec)) {
    auto r = parse_report(testing::read_file(e.path()));
    if (r) out.push_back(*r);
  }
  return out;
}

[[noreturn]] void crash_with(int signal) {
  install_panic_hook();
  std::raise(signal);
  std::_Exit(3);  // not reached: the earlier disposition ends the process
}

// A failure that escapes a function promising not to throw ends in std::terminate.
void throw_through_noexcept() noexcept {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wterminate"
  throw std::runtime_error("bad state in /Users/ada/x.txt");
#pragma GCC diagnostic pop
}

class PanicHookTest : public ::testing::Test {
 protected:
  // "fast": the child is a fork of this process, so it writes into this test's data folder
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  testing::TempDir data_;
  ScopedEnv data_env_{"KORVEL_DATA", data_.path().c_str()};
};

TEST_F(PanicHookTest, AFatalSignalIsLoggedAndKeptAsOneReport) {
  for (int signal : {SIGSEGV, SIGFPE}) {
    std::filesystem::remove_all(data_ / "reports");
    EXPECT_EXIT(crash_with(signal), ::testing::KilledBySignal(signal), "panic: panicked at fatal signal handler");
    const auto reports = stored_reports(data_.path());
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].kind, "panic");
    EXPECT_EQ(reports[0].message, std::string("fatal signal ") + (signal == SIGSEGV ? "SIGSEGV" : "SIGFPE"));
    EXPECT_EQ(reports[0].location, "fatal signal handler");
    EXPECT_TRUE(reports[0].os.starts_with("Linux "));
  }
  EXPECT_NE(
      testing::read_file(data_ / "launch.log").find("panic: panicked at fatal signal handler:\nfatal signal SIGSEGV"),
      std::string::npos);
}

TEST_F(PanicHookTest, QuietThreadsAndTheOptOutOnlyLog) {
  EXPECT_EXIT(
      {
        set_quiet_panics(true);
        crash_with(SIGSEGV);
      },
      ::testing::KilledBySignal(SIGSEGV), "fatal signal SIGSEGV");
  testing::write_file(data_ / "crash-reports-off", "");
  EXPECT_EXIT(crash_with(SIGBUS), ::testing::KilledBySignal(SIGBUS), "fatal signal SIGBUS");
  EXPECT_TRUE(stored_reports(data_.path()).empty());
}

TEST_F(PanicHookTest, TerminateKeepsOneReportWithTheScrubbedMessage) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        throw_through_noexcept();
      },
      ::testing::KilledBySignal(SIGABRT), "panic: panicked at std::terminate:\nbad state");
  const auto reports = stored_reports(data_.path());
  ASSERT_EQ(reports.size(), 1u);  // the abort that follows adds none
  EXPECT_EQ(reports[0].message, "bad state in <path>.txt");
  EXPECT_EQ(reports[0].location, "std::terminate");
}

TEST_F(PanicHookTest, FailuresCaughtAtThreadEntriesAndCommandsAreKept) {
  EXPECT_EXIT(
      {
        install_panic_hook();
        run_guarded("import", [] { throw std::runtime_error("index out of range"); });
        run_guarded("watcher", [] { throw 42; });
        CommandTable table;  // the mechanism of every command table
        (void)table.add(
            {"explode", Runs::kOnCall, {}, [](const CommandArgs&) -> Result<Json> { throw std::logic_error("bad"); }});
        (void)table.call("explode").get();
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "panic: import: index out of range");
  auto reports = stored_reports(data_.path());
  ASSERT_EQ(reports.size(), 3u);
  std::sort(reports.begin(), reports.end(), [](const Report& a, const Report& b) { return a.location < b.location; });
  EXPECT_EQ(reports[0].message, "bad");
  EXPECT_EQ(reports[0].location, "command explode");
  EXPECT_EQ(reports[1].message, "index out of range");
  EXPECT_EQ(reports[1].location, "import");
  EXPECT_EQ(reports[2].message, "panic");  // a failure without text
  EXPECT_EQ(reports[2].location, "watcher");
}

}  // namespace
}  // namespace korvel
