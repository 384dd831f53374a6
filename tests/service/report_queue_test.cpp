// The reports folder, the upload pass and the report commands.
#include "service/report_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/fake_service.h"
#include "app/desktop_part/commands.h"
#include "support/command_answer.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace korvel {
namespace {

using namespace std::chrono_literals;
using testing::command_answer;
using testing::FakeService;
using testing::ScopedEnv;
using testing::Scripted;

// Checks how error reports are stored as files, sent in name order and then deleted or kept, both
// by direct calls and through the commands. Tests put files in the temporary reports folder,
// script the fake service's `/reports` answer, run a pass and compare the requests with the names
// left behind. Commands upload on a background thread, so those tests wait for a request before
// they look. This helper gives the sorted names, and an empty list when the folder doesn't exist,
// which lets a test count files after the folder is gone.
std::vector<std::string> names_in(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ReportsTest : public ::testing::Test {
 protected:
  // Writes a valid record straight to the folder under a name the test picks. It goes round
  // write_report, so neither the clock nor the limit of fifty entries applies.
  void add_report(const std::string& name, const std::string& message) {
    testing::write_file(reports_folder() / name, report_json(build_report("error", message, std::nullopt)));
  }
  FakeService fake_;
  testing::TempDir data_;
  ScopedEnv data_env_{"KORVEL_DATA", data_.path().c_str()};
  ScopedEnv api_{"KORVEL_API_URL", fake_.url().c_str()};
};

TEST_F(ReportsTest, TwoReportsInTheSameNanosecondAreBothKept) {
  // With the clock standing still the second report finds its name taken and moves on by one
  // nanosecond: ...789 becomes ...790. The first file must not be overwritten.
  const NanoClock frozen = [] { return std::int64_t{1700000000123456789}; };
  ASSERT_TRUE(write_report(reports_folder(), build_report("error", "first", std::nullopt), frozen));
  ASSERT_TRUE(write_report(reports_folder(), build_report("error", "second", std::nullopt), frozen));
  const auto names = names_in(reports_folder());
  ASSERT_EQ(names.size(), 2u);
  const std::string pid = std::to_string(::getpid());
  EXPECT_EQ(names[0], "1700000000123456789-" + pid + ".json");
  EXPECT_EQ(names[1], "1700000000123456790-" + pid + ".json");
  EXPECT_EQ(parse_report(testing::read_file(reports_folder() / names[0]))->message, "first");
  EXPECT_EQ(parse_report(testing::read_file(reports_folder() / names[1]))->message, "second");
}

TEST_F(ReportsTest, AFolderWithFiftyEntriesOfAnyKindTakesNoMore) {
  for (int i = 0; i < 49; ++i) testing::write_file(reports_folder() / ("other-" + std::to_string(i)), "");
  std::filesystem::create_directories(reports_folder() / "a-folder");
  // 49 empty files and one folder make fifty entries, so even things that are not reports use up
  // the room.
  auto stored = write_report(reports_folder(), build_report("error", "dropped", std::nullopt));
  ASSERT_TRUE(stored) << stored.error().message;
  // A full folder is not a failure: the outer result succeeds and the value inside says that
  // nothing was stored.
  EXPECT_FALSE(*stored);
  EXPECT_EQ(names_in(reports_folder()).size(), 50u);
}

TEST_F(ReportsTest, AnswersDecideWhichFilesGo) {
  struct Case {
    int status;
    // True where the service's answer settles the report, so that its file goes. Among the errors
    // that holds for 400 and 413; the others leave the file for a later pass.
    bool deleted;
  } cases[] = {{200, true},  {204, true},  {299, true},  {400, true},  {413, true},
               {401, false}, {404, false}, {429, false}, {500, false}, {503, false}};
  for (const auto& c : cases) {
    // A new service for each row, so that its recorded requests start at none.
    FakeService fake;
    ScopedEnv api("KORVEL_API_URL", fake.url().c_str());
    // Rows that keep their files would otherwise leave them for the next row.
    std::filesystem::remove_all(reports_folder());
    add_report("1-1.json", "older");
    add_report("2-1.json", "newer");
    fake.answer("/reports", Scripted{c.status, "{}"});
    upload_reports();
    const auto sent = fake.requests_to("/reports");
    // A deleted report lets the pass go on to the second file, giving two requests. A kept one
    // ends the pass, so 500 gives one request and leaves both files.
    ASSERT_EQ(sent.size(), c.deleted ? 2u : 1u) << c.status;
    EXPECT_EQ(sent[0].json()["message"], "older");
    EXPECT_EQ(sent[0].headers.at("content-type"), "application/json");
    EXPECT_FALSE(sent[0].headers.contains("authorization"));
    EXPECT_EQ(names_in(reports_folder()).size(), c.deleted ? 0u : 2u) << c.status;
  }
}

TEST_F(ReportsTest, BadFilesAreDeletedUnsentAndOtherNamesLeftAlone) {
  testing::write_file(reports_folder() / "1-1.json", "{not json");
  // Readable JSON, but without `appVersion` and `os`, so it can't become a report.
  testing::write_file(reports_folder() / "2-1.json", R"({"kind":"error","message":"m"})");
  add_report("3-1.JSON", "upper case");
  add_report("4-1", "no extension");
  add_report(".json", "dot file");
  add_report("5-1.json", "good");
  fake_.answer("/reports", Scripted{200, ""});
  upload_reports();
  const auto sent = fake_.requests_to("/reports");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json()["message"], "good");
  EXPECT_EQ(names_in(reports_folder()), (std::vector<std::string>{".json", "3-1.JSON", "4-1"}));
}

TEST_F(ReportsTest, AnUnreachableOrSlowServiceKeepsEverything) {
  add_report("1-1.json", "a");
  add_report("2-1.json", "b");
  fake_.answer("/reports", Scripted{200, "", {}, 3s});
  // The service waits three seconds and the pass only 200 ms, so the first request times out. The
  // second file is not tried, which keeps the count at one.
  upload_reports(200ms);
  EXPECT_EQ(fake_.requests_to("/reports").size(), 1u);
  for (const char* address : {"", "http://127.0.0.1:9"}) {
    ScopedEnv api("KORVEL_API_URL", address);
    upload_reports();
  }
  EXPECT_EQ(names_in(reports_folder()).size(), 2u);
}

TEST_F(ReportsTest, TheOptOutMarkerStopsRecordingAndSending) {
  EXPECT_EQ(command_answer("crash_reports_setting"), "true");
  add_report("1-1.json", "queued");
  // Opting out also removes the folder with the report queued above, and the command answers the
  // new setting.
  EXPECT_EQ(command_answer("set_crash_reports", {{"on", false}}), "false");
  EXPECT_EQ(command_answer("crash_reports_setting"), "false");
  EXPECT_FALSE(std::filesystem::exists(reports_folder()));
  // The page gets the same null as for a stored report, so it can't tell that its error was
  // dropped.
  EXPECT_EQ(command_answer("report_error", {{"message", "TypeError: x is undefined"}}), "null");
  upload_reports();
  EXPECT_FALSE(std::filesystem::exists(reports_folder()));
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(command_answer("set_crash_reports", {{"on", true}}), "true");
  // Switching on twice must work: the second time there is no marker left to remove.
  EXPECT_EQ(command_answer("set_crash_reports", {{"on", true}}), "true");
  EXPECT_EQ(command_answer("crash_reports_setting"), "true");

  std::filesystem::create_directories(data_ / "crash-reports-off");  // anything at that name counts
  EXPECT_EQ(command_answer("crash_reports_setting"), "false");
  std::filesystem::remove(data_ / "crash-reports-off");
  // Without write permission on the data folder the marker can't be created, and the command must
  // say so instead of answering false.
  std::filesystem::permissions(data_.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  if (::geteuid() != 0) {  // permissions bind everyone but root
    std::filesystem::remove(data_ / "crash-reports-off");
    EXPECT_TRUE(command_answer("set_crash_reports", {{"on", false}}).starts_with("error: "));
  }
  // Entries can't be removed from a folder that isn't writable, so the permission is given back
  // before the folder is cleaned up.
  std::filesystem::permissions(data_.path(), std::filesystem::perms::owner_all);
}

TEST_F(ReportsTest, APageErrorIsStoredOnceAMinuteAndSentAtOnce) {
  fake_.answer("/reports", Scripted{500, ""});  // kept, so the folder shows what was written
  // A stack of white space adds nothing to the text, so this error and the one with a null stack
  // below are the same text, and the second is dropped.
  EXPECT_EQ(command_answer("report_error", {{"message", "TypeError: boom"}, {"stack", "  \n\t"}}), "null");
  ASSERT_TRUE(fake_.wait_for("/reports", 1));
  EXPECT_EQ(fake_.requests_to("/reports")[0].json()["message"], "TypeError: boom");
  EXPECT_FALSE(fake_.requests_to("/reports")[0].json().contains("location"));
  EXPECT_EQ(command_answer("report_error", {{"message", "TypeError: boom"}, {"stack", nullptr}}), "null");
  EXPECT_EQ(command_answer("report_error",
                           {{"message", "RangeError: /Users/ada/x.txt"}, {"stack", "at f (https://a.b/c.js:1:2)"}}),
            "null");
  // The first file was kept and comes first by name, so this second request carries the old report
  // again. The new text is therefore looked for in the folder.
  ASSERT_TRUE(fake_.wait_for("/reports", 2));
  EXPECT_EQ(names_in(reports_folder()).size(), 2u);
  bool found = false;
  for (const auto& name : names_in(reports_folder())) {
    auto report = parse_report(testing::read_file(reports_folder() / name));
    // Scrubbing happens before the file is written. The path shrinks to `<path>.txt`, and the
    // address loses `/c.js` but keeps its `:1:2`.
    found |= report->message == "RangeError: <path>.txt\nat f (https://a.b:1:2)";
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(command_answer("report_error", {{"stack", "s"}}).starts_with("error: invalid args `message`"));
}

// Threads of this process.
std::size_t thread_count() {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) n += entry.exists() ? 1 : 0;
  return n;
}

// A /reports that answers only once the test lets it.
std::shared_ptr<std::atomic<bool>> hold_reports(FakeService& fake) {
  // Shared by the test and the handler, so the flag lives until both are done with it. A test must
  // set it to true, or the handler goes on waiting.
  auto release = std::make_shared<std::atomic<bool>>(false);
  fake.handle("/reports", [release](const testing::Recorded&) {
    while (!release->load()) std::this_thread::sleep_for(10ms);
    return Scripted{200, "{}"};
  });
  return release;
}

TEST_F(ReportsTest, ErrorsWhileTheServiceIsSlowWaitForOneUploadThread) {
  auto release = hold_reports(fake_);
  ASSERT_EQ(command_answer("report_error", {{"message", "slow service: first"}}), "null");
  ASSERT_TRUE(fake_.wait_for("/reports", 1));  // a pass is now held up by the service
  // Counted once the first pass is under way, so its thread is already included.
  const std::size_t before = thread_count();
  // Every text differs, so none is dropped as a repeat. The first report is still in the folder,
  // so 49 of these fill it and the rest are not stored.
  for (int i = 0; i < 300; ++i)
    command_answer("report_error", {{"message", "slow service: error " + std::to_string(i)}});
  const std::size_t during = thread_count();
  release->store(true);
  EXPECT_LE(during, before + 1) << "threads waiting to upload";
  // What was stored still goes, by the one thread's next pass.
  EXPECT_TRUE(testing::eventually([&] { return names_in(reports_folder()).empty(); }, 60s))
      << names_in(reports_folder()).size() << " reports left";
}

TEST_F(ReportsTest, AReportThatWasNotStoredStartsNoUpload) {
  auto release = hold_reports(fake_);
  // Written directly, so the folder is full without any upload having been started.
  for (int i = 0; i < 50; ++i) add_report(std::to_string(i) + "-1.json", "waiting");
  const std::size_t before = thread_count();
  ASSERT_EQ(command_answer("report_error", {{"message", "full folder: dropped"}}), "null");
  EXPECT_EQ(thread_count(), before);
  EXPECT_EQ(names_in(reports_folder()).size(), 50u);
  // Frees the handler in case an upload did start and is waiting in it.
  release->store(true);
}

TEST_F(ReportsTest, ManyStartsMakeOneSender) {
  add_report("1-1.json", "a");
  fake_.answer("/reports", Scripted{500, ""});  // each pass stops at the first file: one request per sender
  // All three calls answer null, whether or not they start a sender.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(command_answer("reports_start"), "null");
  ASSERT_TRUE(fake_.wait_for("/reports", 1));
  std::this_thread::sleep_for(500ms);  // room for any second sender to show itself
  EXPECT_EQ(fake_.requests_to("/reports").size(), 1u);
  EXPECT_TRUE(fake_.requests_to("/reports")[0].json()["os"].get<std::string>().starts_with("Linux "));
}

TEST(RecentErrors, TheSameTextIsAcceptedOnceInSixtySeconds) {
  RecentErrors recent;
  // Times are passed in, so the test covers a minute without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point(std::chrono::hours(5));
  EXPECT_TRUE(recent.accept("e", t0));
  EXPECT_TRUE(recent.accept("other", t0));
  EXPECT_FALSE(recent.accept("e", t0 + 59s));
  // Exactly sixty seconds is enough, and the refusal at 59 did not restart the wait. This
  // acceptance does: one second later the text is refused again.
  EXPECT_TRUE(recent.accept("e", t0 + 60s));
  EXPECT_FALSE(recent.accept("e", t0 + 61s));
}

TEST(PageErrorText, AStackOfWhiteSpaceIsLeftOut) {
  EXPECT_EQ(page_error_text("m", std::nullopt), "m");
  EXPECT_EQ(page_error_text("m", " \n"), "m");
  // White space only decides whether the stack counts. One with content is added after a newline,
  // untrimmed.
  EXPECT_EQ(page_error_text("m", " at f\n"), "m\n at f\n");
}

}  // namespace
}  // namespace korvel
