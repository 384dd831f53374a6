// The folder import end to end on a generated tree (a Markdown vault, code
// and a nested git repository), through the queue as the commands run it:
// stages and events, incremental re-import, cancellation, nested
// repositories and removal.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "base/process.h"
#include "history/recall.h"
#include "history/recall_test_hooks.h"
#include "app/desktop_part/commands.h"
#include "sources/folder_import.h"
#include "sources/import_fixture.h"
#include "sources/import_queue.h"
#include "sources/removal.h"
#include "sources/source_commands.h"
#include "sources/startup.h"
#include "support/bare_env.h"
#include "support/binaries.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::canonical_text;
using testing::column_of;
using testing::embedded_texts;
using testing::GitSandbox;
using testing::ImportTest;
using testing::read_file;
using testing::recalled_decision;
using testing::ScopedEnv;
using testing::write_file;
using testing::write_source_tree;

class EndToEnd : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    write_source_tree(folder_, false);
    write_source_tree(folder_ / "repo", true);
  }

  Result<SourceStats> import_now(const fs::path& folder) {
    return import_folder_now(imports_, folder.string(), imports_.emitter());
  }

  // path|hash of every files row, and the root's merkle, as one comparable list.
  std::vector<std::string> index_state() {
    auto rows = index_rows("SELECT path || '|' || hash || '|' || root FROM files ORDER BY path");
    auto roots = index_rows("SELECT path || '|' || merkle FROM roots ORDER BY path");
    rows.insert(rows.end(), roots.begin(), roots.end());
    rows.push_back(index_count("chunks"));
    return rows;
  }

  // The folder's stages as the events showed them, repeats collapsed.
  std::vector<std::string> folder_stages(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& sent : emitter_->sent()) {
      for (const auto& job : sent.payload) {
        if (job["path"] != path) continue;
        const auto stage = job["stage"].get<std::string>();
        if (out.empty() || out.back() != stage) out.push_back(stage);
      }
    }
    return out;
  }

  fs::path folder_ = sandbox_.path() / "work";
};

TEST_F(EndToEnd, ImportsTheTreeWithEveryStage) {
  auto stats = import_now(folder_);
  ASSERT_TRUE(stats) << stats.error().message;
  const std::string root = canonical_text(folder_), repo = canonical_text(folder_ / "repo");
  // The folder's four files and the repository's four, one commit.
  EXPECT_EQ(source_stats_json(*stats).dump(), R"({"project":"work","files":8,"commits":1,"notes":0})");
  EXPECT_EQ(folder_stages(folder_.string()),
            (std::vector<std::string>{"queued", "files", "names", "history", "agents", "done"}));
  EXPECT_EQ(emitter_->sent().back().payload, Json::array());
  EXPECT_EQ(index_rows("SELECT path || '|' || source_kind || '|' || (indexed_at IS NOT NULL) FROM roots ORDER BY path"),
            (std::vector<std::string>{root + "|local|1", repo + "|repo|1"}));
  EXPECT_EQ(index_rows("SELECT count(*) FROM files WHERE root = '" + root + "'").at(0), "4");
  EXPECT_EQ(index_count("chunks_fts"), index_count("chunks"));
  // Only the open task with a date, under the canonical note path, line 7.
  EXPECT_EQ(timeline_rows("SELECT id || '|' || status || '|' || due_at || '|' || text FROM promises ORDER BY id"),
            (std::vector<std::string>{"vault:" + root + "/notes/a.md#7|open|2030-01-02|write docs",
                                      "vault:" + repo + "/notes/a.md#7|open|2030-01-02|write docs"}));
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE kind = 'commit' AND project = 'repo'").at(0), "1");
  EXPECT_NE(log().find("sources: added work, 4 files, 0 commits, 0 agent notes"), std::string::npos);
  EXPECT_TRUE(imports_.jobs_snapshot().empty());
}

TEST_F(EndToEnd, AnUnchangedReimportEmbedsNothingAndChangesNothing) {
  ASSERT_TRUE(import_now(folder_));
  const auto before = index_state();
  const auto promises = timeline_rows("SELECT id || status FROM promises ORDER BY id");
  const auto events = timeline_rows("SELECT count(*) FROM events");
  embedded_texts() = 0;
  auto stats = import_now(folder_);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(embedded_texts(), 0u);
  EXPECT_EQ(index_state(), before);
  EXPECT_EQ(timeline_rows("SELECT id || status FROM promises ORDER BY id"), promises);
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events"), events);
  EXPECT_EQ(stats->files, 8u);
}

TEST_F(EndToEnd, AChangedFileIsCutAgainAndAGoneFileLeaves) {
  ASSERT_TRUE(import_now(folder_));
  // A user's status on a vault task survives the re-import; the text follows the note.
  {
    auto db = store_->timeline.lock();
    ASSERT_TRUE((*db)->exec("UPDATE promises SET status = 'done'"));
  }
  write_file(folder_ / "notes" / "b.md", "# Meeting\n\nTalked with Robin about pricing.\n");
  write_file(folder_ / "notes" / "a.md", read_file(folder_ / "notes" / "a.md").replace(0, 7, "# Goals"));
  fs::remove(folder_ / "readme.txt");
  embedded_texts() = 0;
  ASSERT_TRUE(import_now(folder_));
  EXPECT_GT(embedded_texts(), 0u);
  const std::string root = canonical_text(folder_);
  EXPECT_EQ(index_rows("SELECT count(*) FROM files WHERE path = '" + root + "/readme.txt'").at(0), "0");
  EXPECT_EQ(index_rows("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'Robin'").at(0), "1");
  EXPECT_EQ(index_rows("SELECT count(*) FROM chunks_fts WHERE chunks_fts MATCH 'Dana'").at(0), "1");  // the repo's copy
  EXPECT_EQ(index_count("chunks_fts"), index_count("chunks"));
  EXPECT_EQ(timeline_rows("SELECT DISTINCT status FROM promises"), (std::vector<std::string>{"done"}));
}

// Runs the recall client of the memory program, which a fake program on PATH enables.
class WithMemoryProgram : public EndToEnd {
 protected:
  void SetUp() override {
    EndToEnd::SetUp();
    write_file(bin_ / kMemoryProgram, "#!/bin/sh\nexit 0\n");
    ::chmod((bin_ / kMemoryProgram).c_str(), 0755);
  }
  void TearDown() override {
    set_recall_client(nullptr);
    EndToEnd::TearDown();
  }
  fs::path bin_ = sandbox_.path() / "bin";
  testing::ScopedEnv path_{"PATH", (bin_.string() + ":" + std::getenv("PATH")).c_str()};
};

TEST_F(WithMemoryProgram, ACancelledFirstImportLeavesNoTrace) {
  const std::string plain = (sandbox_.path() / "plain").string();
  write_source_tree(plain, true);
  set_recall_client([&](const fs::path&, const std::string&) -> Result<std::vector<Event>> {
    (void)imports_.cancel_index_jobs(plain);  // arrives during the "agents" stage
    return std::vector<Event>{};
  });
  auto result = import_now(plain);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_EQ(index_count("roots"), "0");
  EXPECT_EQ(index_count("files"), "0");
  EXPECT_EQ(index_count("chunks_fts"), "0");
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM promises").at(0), "0");
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE project = 'plain'").at(0), "0");
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM entities WHERE project = 'plain'").at(0), "0");
  EXPECT_TRUE(imports_.jobs_snapshot().empty());
  EXPECT_TRUE(watched_roots().empty());
}

TEST_F(WithMemoryProgram, RecalledDecisionsOfTheProjectAreStored) {
  set_recall_client([](const fs::path&, const std::string& project) -> Result<std::vector<Event>> {
    Event decision = recalled_decision("brenlow:1", project);
    decision.text = "Use SQLite";
    return std::vector<Event>{decision};
  });
  auto stats = import_now(folder_ / "repo");
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->notes, 1u);
  EXPECT_EQ(timeline_rows("SELECT project FROM events WHERE kind = 'decision'"), (std::vector<std::string>{"repo"}));
}

TEST_F(EndToEnd, ACancelledReimportKeepsTheFolder) {
  ASSERT_TRUE(import_now(folder_));
  write_file(folder_ / "notes" / "b.md", "# Meeting\n\nA changed note.\n");
  const std::string path = folder_.string();
  stand_in_.answer_with([&](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    (void)imports_.cancel_index_jobs(path);  // the first file cut in the second pass
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(hash_embedding(t));
    return out;
  });
  auto result = import_now(folder_);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "cancelled");
  EXPECT_EQ(index_rows("SELECT count(*) FROM roots WHERE indexed_at IS NOT NULL").at(0), "2");
  EXPECT_EQ(index_count("files"), "8");
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM promises").at(0), "2");
}

TEST_F(EndToEnd, NestedRepositoriesAreRecordedUnderTheirCanonicalPaths) {
  // The folder is reached through a link: every row must still use real paths,
  // or the next start would resume the repository again and again.
  const fs::path link = sandbox_.path() / "link";
  fs::create_directory_symlink(folder_, link);
  write_source_tree(folder_ / "node_modules" / "dep", true);  // not searched
  write_source_tree(folder_ / ".hidden" / "dep", true);       // not searched
  auto stats = import_now(link);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->files, 8u);
  EXPECT_EQ(index_rows("SELECT path FROM roots ORDER BY path"),
            (std::vector<std::string>{canonical_text(folder_), canonical_text(folder_ / "repo")}));
  auto index = store_->index.lock();
  EXPECT_TRUE(unfinished_roots(**index).unfinished.empty());
}

TEST_F(EndToEnd, RemovalForgetsTheFolderAndItsSearchVectors) {
  ASSERT_TRUE(import_now(folder_));
  const std::string repo = canonical_text(folder_ / "repo");
  ASSERT_TRUE(remove_source_data(store_access_, repo));
  EXPECT_EQ(index_rows("SELECT count(*) FROM files WHERE root = '" + repo + "'").at(0), "0");
  EXPECT_EQ(index_rows("SELECT path FROM roots"), (std::vector<std::string>{canonical_text(folder_)}));
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events WHERE project = 'repo'").at(0), "0");
  // The folder around it still holds the repository's notes: their tasks stay.
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM promises WHERE id LIKE 'vault:" + repo + "/%'").at(0), "1");
  EXPECT_EQ(index_count("chunks_fts"), index_count("chunks"));
  auto index = store_->index.lock();
  EXPECT_EQ((*index)->vectors.size(),
            std::stoul(column_of((*index)->db, "SELECT count(*) FROM chunks WHERE length(vec) > 0").at(0)));
  EXPECT_EQ(watched_roots(), (std::vector<std::string>{canonical_text(folder_)}));
}

// A file whose name is not UTF-8 cannot be stored or shown; it is left out,
// but counted in the import's log line rather than vanishing without a word.
TEST_F(EndToEnd, FilesWithNamesThatAreNotUtf8AreCountedInTheLog) {
  write_file(folder_ / "caf\xE9.md", "# A note\n\nWith a Latin-1 name.\n");
  auto stats = import_now(folder_);
  ASSERT_TRUE(stats) << stats.error().message;
  EXPECT_EQ(stats->files, 8u);
  EXPECT_NE(log().find("sources: added work, 4 files, 0 commits, 0 agent notes, 1 file name not UTF-8 left out"),
            std::string::npos)
      << log();
}

// "<%" marks a template note; in code and plain text it is ordinary text
// (a repr, a template string, a format): such files are indexed and found by
// `korvel tool grep`, while a note holding a template, a board or a
// drawing's mark, and any file under a template folder, stays out.
TEST_F(EndToEnd, TemplateMarksLeaveOutNotesOnly) {
  const fs::path plain = sandbox_.path() / "plain";
  write_file(plain / "threading.py", "def __repr__(self):\n    return \"<%s %s>\" % (self.name, self.state)\n");
  write_file(plain / "app.js", "const greeting = '<%= name %>';\n");
  write_file(plain / "format.txt", "printf(\"<%d items>\", count);\n");
  write_file(plain / "notes" / "today.md", "Created <% tp.date.now() %>\n");
  write_file(plain / "notes" / "board.md", "---\nkanban-plugin: basic\n---\n");
  write_file(plain / "notes" / "late.md", std::string(4096, 'x') + " <%s late %>\n");
  write_file(plain / "Templates" / "snippet.py", "print('plain code')\n");
  write_file(plain / ".obsidian" / "templates.json", R"({"folder": "Templates"})");
  ASSERT_TRUE(import_now(plain));
  const std::string root = canonical_text(plain);
  EXPECT_EQ(index_rows("SELECT substr(path, " + std::to_string(root.size() + 2) + ") FROM files ORDER BY path"),
            (std::vector<std::string>{"app.js", "format.txt", "notes/late.md", "threading.py"}));
  release_store();
  auto out = run_process({testing::kKorvel, "tool", "grep", R"({"text":"<%"})"},
                         {.deadline = std::chrono::seconds(60), .env = {{"KORVEL_DATA", sandbox_.data().string()}}});
  ASSERT_TRUE(out) << out.error().message;
  for (const char* name : {"/threading.py", "/app.js", "/format.txt", "/notes/late.md"}) {
    EXPECT_NE(out->out.find(root + name), std::string::npos) << name << " in " << out->out;
  }
  EXPECT_EQ(out->out.find("today.md"), std::string::npos) << out->out;
}

// A repository's names outside ASCII, with a space or a quote, are indexed
// alike whatever locale Korvel inherited: imported with no LANG, LANGUAGE or
// LC_* at all, read again unchanged under LANG=C.UTF-8, and found by `korvel
// tool grep` started with only HOME LOGNAME PATH SHELL TERM USER.
TEST_F(EndToEnd, NamesOutsideAsciiAreIndexedAlikeWhateverTheLocale) {
  const fs::path repo = sandbox_.path() / "names";
  const std::string text = "# Herr Müller\n\nA note for HERR MÜLLER.\n";
  GitSandbox::init(repo);
  GitSandbox::commit(repo, "names", {{"docs/Müller.md", text}, {"a b \"q\".md", text}, {"it's.txt", text}},
                     "me@example.com", "2024-05-01T10:00:00+02:00");
  write_file(repo / "docs" / "Übersicht.md", text);  // untracked
  const std::vector<std::string> names = {"a b \"q\".md", "docs/Müller.md", "docs/Übersicht.md", "it's.txt"};
  const std::string root = canonical_text(repo);
  const std::string names_sql = "SELECT substr(path, " + std::to_string(root.size() + 2) + ") FROM files ORDER BY path";
  std::vector<std::string> state;
  {
    std::vector<std::unique_ptr<ScopedEnv>> bare;
    for (const char* name : {"LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "LC_COLLATE"})
      bare.push_back(std::make_unique<ScopedEnv>(name, nullptr));
    ASSERT_TRUE(import_now(repo));
    EXPECT_EQ(index_rows(names_sql), names);
    state = index_state();
  }
  {
    ScopedEnv lang("LANG", "C.UTF-8");
    embedded_texts() = 0;
    ASSERT_TRUE(import_now(repo));
    EXPECT_EQ(embedded_texts(), 0u);
    EXPECT_EQ(index_state(), state);
  }
  release_store();
  auto out = run_process(testing::bare_korvel(sandbox_.home(),
                                              {{"KORVEL_DATA", sandbox_.data().string()},
                                               {"GIT_CONFIG_GLOBAL", (sandbox_.home() / ".gitconfig").string()},
                                               {"GIT_CONFIG_NOSYSTEM", "1"}},
                                              {"tool", "grep", R"({"text":"MÜLLER"})"}),
                         {.deadline = std::chrono::seconds(60)});
  ASSERT_TRUE(out && out->exit_code == 0) << (out ? out->err : out.error().message);
  for (const auto& name : names) {
    EXPECT_NE(out->out.find(dump_json(root + "/" + name)), std::string::npos) << name << " in " << out->out;
  }
}

// A folder added through a link is stored under its real path and name, so
// that removing the source takes every row it wrote.
TEST_F(EndToEnd, AProjectAddedThroughALinkIsRemovedWhole) {
  const fs::path link = sandbox_.path() / "alias";
  fs::create_directory_symlink(folder_ / "repo", link);
  auto added = commands().call("add_project", Json{{"path", link.string()}}).get();
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_EQ((*added)["project"], "repo");
  EXPECT_EQ(timeline_rows("SELECT DISTINCT project FROM events"), (std::vector<std::string>{"repo"}));
  ASSERT_TRUE(remove_source_data(store_access_, canonical_text(folder_ / "repo")));
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM events").at(0), "0");
  EXPECT_EQ(timeline_rows("SELECT count(*) FROM entities").at(0), "0");
}

}  // namespace
}  // namespace korvel
