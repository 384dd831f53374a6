// A vault's tasks follow its notes: through the application's command table
// (add_project, refresh_source, promises, promise_done), through the watch
// the import starts, and through `korvel tool tasks` by project.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>

#include "base/process.h"
#include "sources/import_fixture.h"
#include "support/binaries.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::canonical_text;
using testing::eventually;
using testing::ImportTest;
using testing::write_file;

constexpr const char* kDue = "\xF0\x9F\x93\x85";  // the due-date mark

// "- [<mark>] <text> 📅 <due>", one task line.
std::string task_line(const std::string& text, const std::string& due, char mark = ' ') {
  return fmt::format("- [{}] {} {} {}\n", mark, text, kDue, due);
}

class VaultTaskSync : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    fs::create_directories(folder_);
    root_ = canonical_text(folder_);
  }

  void note(const std::string& name, const std::string& text) { write_file(folder_ / name, text); }

  // add_project the first time, refresh_source after; with no watch running
  // while the notes were changed, so that only the import reads them.
  void import_again() {
    const std::string command = added_ ? "refresh_source" : "add_project";
    const std::string answer = command_answer(command, {{"path", root_}});
    ASSERT_EQ(answer.rfind("error", 0), std::string::npos) << command << ": " << answer;
    added_ = true;
  }
  void stop_watching() {
    for (const auto& root : watched_roots()) stop_watcher(root);
  }

  // "<note>#<line>|<status>|<due>|<text>|<project>" of each task the
  // promises command lists, the note relative to the folder, in id order.
  std::vector<std::string> tasks() {
    Json answer = Json::parse(command_answer("promises"));
    std::vector<std::string> out;
    for (const auto& item : answer) {
      std::string id = item["id"].get<std::string>();
      const std::string head = "vault:" + root_ + "/";
      if (id.starts_with(head)) id = id.substr(head.size());
      out.push_back(fmt::format("{}|{}|{}|{}|{}", id, item["status"].get<std::string>(),
                                item.value("dueAt", std::string("-")), item["text"].get<std::string>(),
                                item.value("project", std::string("-"))));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  fs::path folder_ = sandbox_.path() / "work";
  std::string root_;
  bool added_ = false;
};

// Each step changes the notes, then refreshes the folder; the tasks listed
// after it are the notes' tasks, once each, with the status the user set.
TEST_F(VaultTaskSync, ARefreshMakesTheTasksMatchTheNotes) {
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  const std::string a = task_line("call the bank", "2030-01-02"), b = task_line("send the form", "2030-02-03");
  const std::vector<Step> steps = {
      {"first import",
       [&] { note("a.md", "# A\n" + a + b), note("old.md", task_line("pay rent", "2030-03-04")); },
       {"a.md#2|open|2030-01-02|call the bank|work", "a.md#3|open|2030-02-03|send the form|work",
        "old.md#1|open|2030-03-04|pay rent|work"}},
      {"the user closes one in the pages",
       [&] {
         EXPECT_EQ(command_answer("promise_done", {{"id", "vault:" + root_ + "/a.md#3"}, {"done", true}}), "true");
       },
       {"a.md#2|open|2030-01-02|call the bank|work", "a.md#3|done|2030-02-03|send the form|work",
        "old.md#1|open|2030-03-04|pay rent|work"}},
      {"a line inserted above both",
       [&] { note("a.md", "# A\nintro\n" + a + b); },
       {"a.md#3|open|2030-01-02|call the bank|work", "a.md#4|done|2030-02-03|send the form|work",
        "old.md#1|open|2030-03-04|pay rent|work"}},
      {"text edited in place keeps the row",
       [&] { note("a.md", "# A\nintro\n" + task_line("call the bank today", "2030-01-02") + b); },
       {"a.md#3|open|2030-01-02|call the bank today|work", "a.md#4|done|2030-02-03|send the form|work",
        "old.md#1|open|2030-03-04|pay rent|work"}},
      {"ticked in the note",
       [&] { note("a.md", "# A\nintro\n" + task_line("call the bank today", "2030-01-02", 'x') + b); },
       {"a.md#3|done|2030-01-02|call the bank today|work", "a.md#4|done|2030-02-03|send the form|work",
        "old.md#1|open|2030-03-04|pay rent|work"}},
      {"a note renamed",
       [&] { fs::rename(folder_ / "old.md", folder_ / "new.md"); },
       {"a.md#3|done|2030-01-02|call the bank today|work", "a.md#4|done|2030-02-03|send the form|work",
        "new.md#1|open|2030-03-04|pay rent|work"}},
      {"cancelled in the note",
       [&] { note("new.md", task_line("pay rent", "2030-03-04", '-')); },
       {"a.md#3|done|2030-01-02|call the bank today|work", "a.md#4|done|2030-02-03|send the form|work",
        "new.md#1|dismissed|2030-03-04|pay rent|work"}},
      {"a task line deleted, a due date dropped",
       [&] { note("a.md", "# A\n- [ ] send the form\n"); },
       {"new.md#1|dismissed|2030-03-04|pay rent|work"}},
      {"a note deleted: its closed row stays for the note to come back",
       [&] { fs::remove(folder_ / "new.md"); },
       {"new.md#1|dismissed|2030-03-04|pay rent|work"}},
  };
  for (const auto& step : steps) {
    stop_watching();
    step.change();
    import_again();
    EXPECT_EQ(tasks(), step.want) << step.what;
  }
}

// A task moved to another note keeps the status the user gave it; a note
// that becomes a template or a board is not read as a note, and its tasks go.
TEST_F(VaultTaskSync, AMovedTaskKeepsItsStatusAndASkippedNoteLosesItsTasks) {
  note("a.md", task_line("water plants", "2030-01-02"));
  note("b.md", task_line("book flights", "2030-01-05"));
  import_again();
  EXPECT_EQ(command_answer("promise_dismiss", {{"id", "vault:" + root_ + "/a.md#1"}}), "true");
  stop_watching();
  note("a.md", "");
  note("c.md", "moved here\n\n" + task_line("water plants", "2030-01-02"));
  note("b.md", "---\nkanban-plugin: basic\n---\n" + task_line("book flights", "2030-01-05"));
  import_again();
  EXPECT_EQ(tasks(), (std::vector<std::string>{"c.md#3|dismissed|2030-01-02|water plants|work"}));
}

// A status set in Korvel belongs to the task (its note, text and due date),
// not to one reading of the note: readings that miss the note or read it
// oddly keep it, and the row goes once its note is there without the task.
TEST_F(VaultTaskSync, AClosedTaskStaysClosedAcrossOddReadings) {
  const std::string bank = task_line("call the bank", "2030-01-02"), rent = task_line("pay rent", "2030-03-04"),
                    taxes = task_line("file taxes", "2030-04-15");
  note("a.md", bank);
  note("b.md", rent);
  note("big.md", taxes);
  import_again();
  ASSERT_EQ(command_answer("promise_done", {{"id", "vault:" + root_ + "/a.md#1"}, {"done", true}}), "true");
  ASSERT_EQ(command_answer("promise_dismiss", {{"id", "vault:" + root_ + "/b.md#1"}}), "true");
  const fs::path away = sandbox_.path() / "away.md";
  const std::string a = "a.md#1|done|2030-01-02|call the bank|work", b = "b.md#1|dismissed|2030-03-04|pay rent|work",
                    big = "big.md#1|open|2030-04-15|file taxes|work";
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
  };
  const std::vector<Step> steps = {
      {"a Latin-1 byte in the note", [&] { note("a.md", bank + "caf\xE9\n"); }, {a, b, big}},
      {"the byte fixed", [&] { note("a.md", bank + "caf\xC3\xA9\n"); }, {a, b, big}},
      {"a note moved out of the folder", [&] { fs::rename(folder_ / "b.md", away); }, {a, b, big}},
      {"and back", [&] { fs::rename(away, folder_ / "b.md"); }, {a, b, big}},
      {"a note grown past the listing's size limit",
       [&] { note("big.md", taxes + std::string(300 * 1024, 'x') + "\n"); },
       {a, b, big}},
      {"a note renamed with its task ticked",
       [&] {
         fs::remove(folder_ / "a.md");
         note("z.md", task_line("call the bank", "2030-01-02", 'x'));
       },
       {b, big, "z.md#1|done|2030-01-02|call the bank|work"}},
      {"the task gone from its note",
       [&] { note("b.md", "nothing owed\n"); },
       {big, "z.md#1|done|2030-01-02|call the bank|work"}},
  };
  for (const auto& step : steps) {
    stop_watching();
    step.change();
    import_again();
    EXPECT_EQ(tasks(), step.want) << step.what;
  }
}

// A folder added inside the vault and removed again leaves the tasks of its
// notes, which the vault still holds, with the status the user gave them.
TEST_F(VaultTaskSync, RemovingAFolderInsideTheVaultKeepsTheVaultsTasks) {
  note("a.md", task_line("call the bank", "2030-01-02"));
  note("sub/n.md", task_line("pay rent", "2030-03-04"));
  import_again();
  const std::string sub = canonical_text(folder_ / "sub");
  const std::string added = command_answer("add_project", {{"path", sub}});
  ASSERT_EQ(added.rfind("error", 0), std::string::npos) << added;
  ASSERT_EQ(command_answer("promise_done", {{"id", "vault:" + root_ + "/sub/n.md#1"}, {"done", true}}), "true");
  EXPECT_EQ(tasks(), (std::vector<std::string>{"a.md#1|open|2030-01-02|call the bank|work",
                                               "sub/n.md#1|done|2030-03-04|pay rent|sub"}));
  EXPECT_EQ(command_answer("remove_source", {{"path", sub}}), "true");
  EXPECT_EQ(tasks(), (std::vector<std::string>{"a.md#1|open|2030-01-02|call the bank|work",
                                               "sub/n.md#1|done|2030-03-04|pay rent|work"}));
  stop_watching();
  import_again();
  EXPECT_EQ(tasks(), (std::vector<std::string>{"a.md#1|open|2030-01-02|call the bank|work",
                                               "sub/n.md#1|done|2030-03-04|pay rent|work"}));
}

// With the watch the import started, each change of a note reaches its
// tasks without a refresh.
TEST_F(VaultTaskSync, TheWatchKeepsTheTasksInStep) {
  note("a.md", "# A\n" + task_line("call the bank", "2030-01-02"));
  import_again();
  ASSERT_EQ(watched_roots(), std::vector<std::string>{root_});
  struct Step {
    const char* what;
    std::function<void()> change;
    std::vector<std::string> want;
  } steps[] = {
      {"a new task",
       [&] {
         note("a.md", "# A\n" + task_line("call the bank", "2030-01-02") + task_line("fix the tap", "2030-01-07"));
       },
       {"a.md#2|open|2030-01-02|call the bank|work", "a.md#3|open|2030-01-07|fix the tap|work"}},
      {"a line inserted and a task ticked",
       [&] {
         note("a.md",
              "# A\n\n" + task_line("call the bank", "2030-01-02", 'x') + task_line("fix the tap", "2030-01-07"));
       },
       {"a.md#3|done|2030-01-02|call the bank|work", "a.md#4|open|2030-01-07|fix the tap|work"}},
      {"a new note",
       [&] { note("sub/b.md", task_line("renew passport", "2030-04-01")); },
       {"a.md#3|done|2030-01-02|call the bank|work", "a.md#4|open|2030-01-07|fix the tap|work",
        "sub/b.md#1|open|2030-04-01|renew passport|work"}},
      {"a note renamed",
       [&] { fs::rename(folder_ / "sub" / "b.md", folder_ / "sub" / "c.md"); },
       {"a.md#3|done|2030-01-02|call the bank|work", "a.md#4|open|2030-01-07|fix the tap|work",
        "sub/c.md#1|open|2030-04-01|renew passport|work"}},
      {"a folder deleted",
       [&] { fs::remove_all(folder_ / "sub"); },
       {"a.md#3|done|2030-01-02|call the bank|work", "a.md#4|open|2030-01-07|fix the tap|work"}},
      {"a note deleted: its open row goes, its closed one stays",
       [&] { fs::remove(folder_ / "a.md"); },
       {"a.md#3|done|2030-01-02|call the bank|work"}},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_TRUE(eventually([&] { return tasks() == step.want; })) << step.what;
    EXPECT_EQ(tasks(), step.want) << step.what;
  }
}

// `tasks` with a project lists the vault's tasks under the folder's display
// name, through the built executable over the same data folder.
TEST_F(VaultTaskSync, TasksByProjectFindTheVaultsTasks) {
  note("a.md", task_line("call the bank", "2030-01-02"));
  note("repo/b.md", task_line("review the patch", "2030-01-03"));
  testing::GitSandbox::init(folder_ / "repo");
  testing::GitSandbox::commit(folder_ / "repo", "first", {}, "me@example.com", "2024-05-01T10:00:00+02:00");
  import_again();
  EXPECT_EQ(command_answer("rename_source", {{"path", root_}, {"name", "Home"}}), R"("Home")");
  release_store();
  auto tool = [&](const std::string& args) {
    auto out = run_process({testing::kKorvel, "tool", "tasks", args},
                           {.deadline = std::chrono::seconds(60), .env = {{"KORVEL_DATA", sandbox_.data().string()}}});
    EXPECT_TRUE(out) << args;
    return out ? out->out : std::string();
  };
  const std::string a = fmt::format(
      R"([{{"atMs":0,"dueAt":"2030-01-02","id":"vault:{}/a.md#1","project":"Home","sessionId":"","status":"open",)"
      R"("text":"call the bank"}}])"
      "\n",
      root_);
  const std::string b =
      fmt::format(R"([{{"atMs":0,"dueAt":"2030-01-03","id":"vault:{}/repo/b.md#1","project":"repo","sessionId":"",)"
                  R"("status":"open","text":"review the patch"}}])"
                  "\n",
                  root_);
  EXPECT_EQ(tool(R"({"project":"Home"})"), a);
  EXPECT_EQ(tool(R"({"project":"repo","status":"open"})"), b);
  EXPECT_EQ(tool(R"({"project":"work"})"), "[]\n");
}

}  // namespace
}  // namespace korvel
