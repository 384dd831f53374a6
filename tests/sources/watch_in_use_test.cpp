// The watch of a folder as people use it, through the application's command
// table with the real queue, import and watcher: files changed while the
// folder is being added, and a folder moved or deleted in the file manager.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <vector>

#include "sources/file_index.h"
#include "sources/import_fixture.h"
#include "sources/roots.h"
#include "sources/startup.h"
#include "sources/watcher_test_hooks.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::canonical_text;
using testing::eventually;
using testing::ImportTest;
using testing::write_file;

class WatchInUse : public ImportTest {
 protected:
  // "path|hash" of every files row under `root`, in path order.
  std::vector<std::string> rows_of(const std::string& root) {
    return index_rows("SELECT path || '|' || hash FROM files WHERE root = '" + root + "' ORDER BY path");
  }

  // "path|hash" of every file the index is to hold for `root`, from the disk.
  std::vector<std::string> disk_of(const std::string& root) {
    std::vector<std::string> out;
    for (const auto& file : git_ls_files(root)) {
      out.push_back(file.string() + "|" + sha256(testing::read_file(file)));
    }
    std::sort(out.begin(), out.end());
    return out;
  }

  // The sources_list row of `root`.
  Json source_row(const std::string& root) {
    auto rows = commands().call("sources_list").get();
    EXPECT_TRUE(rows) << rows.error().message;
    for (const auto& row : rows.value_or(Json::array())) {
      if (row["id"] == root) return row;
    }
    return Json(nullptr);
  }

  std::size_t log_count(const std::string& line) {
    const std::string text = log();
    std::size_t n = 0;
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  }
};

// While the files stage runs (at the first file embedded, when the listed
// files are being read ahead), files are edited and deleted, and new ones are
// made. Once the import has answered and the watch has worked its batch,
// every row matches the disk.
TEST_F(WatchInUse, ChangesMadeWhileAFolderIsAddedAreAllIndexed) {
  const fs::path folder = sandbox_.path() / "notes";
  for (int i = 0; i < 40; ++i) {
    write_file(folder / ("n" + std::to_string(i) + ".md"), "# Note " + std::to_string(i) + "\n\nfirst text\n");
  }
  std::atomic<int> batches{0};
  set_batch_observer_for_tests([&](std::size_t) { ++batches; });
  std::atomic<bool> changed{false};
  stand_in_.answer_with([&](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    if (!changed.exchange(true)) {
      for (int i = 0; i < 10; ++i) {
        write_file(folder / ("n" + std::to_string(i) + ".md"), "# Note " + std::to_string(i) + "\n\nedited\n");
      }
      for (int i = 10; i < 15; ++i) fs::remove(folder / ("n" + std::to_string(i) + ".md"));
      for (int i = 0; i < 5; ++i) {
        write_file(folder / "new" / ("m" + std::to_string(i) + ".md"), "# New " + std::to_string(i) + "\n");
      }
      // A watch that did not wait for the import would work its batch now,
      // and the import's later writes (older readings, files it never
      // listed) would undo it. None is worked: the wait ends at its limit.
      (void)eventually([&] { return batches > 0; }, std::chrono::seconds(2));
    }
    return testing::hash_vectors(texts);
  });
  const std::string answer = command_answer("add_project", {{"path", folder.string()}});
  ASSERT_EQ(answer.rfind("{\"project\":\"notes\"", 0), 0u) << answer;
  ASSERT_TRUE(changed);
  const std::string root = canonical_text(folder);
  const auto disk = disk_of(root);
  ASSERT_EQ(disk.size(), 40u);
  EXPECT_TRUE(eventually([&] { return rows_of(root) == disk; })) << "rows and disk still differ";
  EXPECT_EQ(rows_of(root), disk);
  EXPECT_EQ(index_count("chunks_fts"), index_count("chunks"));
  EXPECT_EQ(index_rows("SELECT count(*) FROM chunks WHERE file NOT IN (SELECT id FROM files)").at(0), "0");
  EXPECT_EQ(index_rows("SELECT count(*) FROM files WHERE id NOT IN (SELECT file FROM chunks)").at(0), "0");
  EXPECT_EQ(watched_roots(), std::vector<std::string>{root});
  set_batch_observer_for_tests(nullptr);
}

// A root moved or deleted right after a change inside it: the change (queued
// before the root's own event) is dropped with everything after it, the rows
// stay, one line is logged, the list says the folder is missing, a refresh
// is refused as before and a removal still removes it.
TEST_F(WatchInUse, ARootMovedOrDeletedKeepsItsRowsAndIsListedMissing) {
  const fs::path away = sandbox_.path() / "moved-away";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> act;
  };
  const std::vector<Case> cases{
      {"mv", [&](const fs::path& folder) { fs::rename(folder, away); }},
      {"rm -rf", [](const fs::path& folder) { fs::remove_all(folder); }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, act] = cases[i];
    SCOPED_TRACE(name);
    const fs::path folder = sandbox_.path() / ("gone-" + std::to_string(i));
    write_file(folder / "a.md", "# A\n\nfirst\n");
    write_file(folder / "sub" / "b.md", "# B\n\nsecond\n");
    ASSERT_EQ(command_answer("add_project", {{"path", folder.string()}}).rfind("{\"project\"", 0), 0u);
    const std::string root = canonical_text(folder);
    const auto before = rows_of(root);
    ASSERT_EQ(before.size(), 2u);

    write_file(folder / "a.md", "# A\n\nedited just before\n");
    write_file(folder / "c.md", "# C\n\nmade just before\n");
    act(folder);
    const std::string line = "sources: " + root + " was moved or removed";
    ASSERT_TRUE(eventually([&] { return log_count(line) > 0 && running_change_handlers() == 0; }))
        << "the watch did not end";
    if (fs::exists(away)) {
      write_file(away / "a.md", "# A\n\nedited after the move\n");
      write_file(away / "d.md", "# D\n\nmade after the move\n");
    }
    EXPECT_EQ(rows_of(root), before);
    EXPECT_EQ(log_count(line), 1u);
    EXPECT_TRUE(watched_roots().empty());

    const Json row = source_row(root);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["status"], row["detail"].get<std::string>() + " does not exist");
    EXPECT_EQ(command_answer("refresh_source", {{"path", root}}), "error: " + root + " is not a folder");
    EXPECT_EQ(command_answer("remove_source", {{"path", root}}), "true");
    EXPECT_TRUE(rows_of(root).empty());
    EXPECT_TRUE(source_row(root).is_null());
    fs::remove_all(away);
  }
}

// A root moved away and back, or deleted and made again (a new clone, a
// restore): while it is not watched, the list never calls it indexed; the
// next refresh pass watches it again and reads it again, so its rows follow
// the folder as it is now, and later changes are worked by the watch.
TEST_F(WatchInUse, ARootThatComesBackIsWatchedAndReadAgainAtTheNextPass) {
  const fs::path away = sandbox_.path() / "moved-away";
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> leave;
    std::function<void(const fs::path&)> come_back;
  };
  const std::vector<Case> cases{
      {"moved away and back", [&](const fs::path& folder) { fs::rename(folder, away); },
       [&](const fs::path& folder) {
         write_file(away / "a.md", "# A\n\nedited while away\n");
         fs::remove_all(away / "sub");
         write_file(away / "d.md", "# D\n\nmade while away\n");
         fs::rename(away, folder);
       }},
      {"deleted and made again", [](const fs::path& folder) { fs::remove_all(folder); },
       [](const fs::path& folder) {
         write_file(folder / "a.md", "# A\n\nas restored\n");
         write_file(folder / "e.md", "# E\n\nonly in the new copy\n");
       }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [name, leave, come_back] = cases[i];
    SCOPED_TRACE(name);
    const fs::path folder = sandbox_.path() / ("back-" + std::to_string(i));
    write_file(folder / "a.md", "# A\n\nfirst\n");
    write_file(folder / "sub" / "b.md", "# B\n\nsecond\n");
    ASSERT_EQ(command_answer("add_project", {{"path", folder.string()}}).rfind("{\"project\"", 0), 0u);
    const std::string root = canonical_text(folder);
    const auto first = rows_of(root);

    leave(folder);
    ASSERT_TRUE(eventually([&] { return running_change_handlers() == 0; })) << "the watch did not end";
    come_back(folder);
    EXPECT_EQ(rows_of(root), first);
    const Json row = source_row(root);
    ASSERT_TRUE(row.is_object());
    EXPECT_EQ(row["status"], row["detail"].get<std::string>() + " was moved or removed");

    refresh_pass(imports_, 1);
    ASSERT_TRUE(eventually([&] { return imports_.jobs_snapshot().empty(); })) << "the import did not end";
    EXPECT_EQ(rows_of(root), disk_of(root));
    EXPECT_EQ(watched_roots(), std::vector<std::string>{root});
    EXPECT_EQ(source_row(root)["status"], "Indexed");
    write_file(folder / "f.md", "# F\n\nmade once watched again\n");
    EXPECT_TRUE(eventually([&] { return rows_of(root) == disk_of(root); })) << "the watch is not working";
    EXPECT_EQ(command_answer("remove_source", {{"path", root}}), "true");
  }
}

// The same across a restart: the folder is away when Korvel starts (listed
// as missing, not read) and comes back while it runs.
TEST_F(WatchInUse, ARootAwayAtTheStartIsReadOnceItComesBack) {
  const fs::path folder = sandbox_.path() / "notes", away = sandbox_.path() / "elsewhere";
  write_file(folder / "a.md", "# A\n\nfirst\n");
  ASSERT_EQ(command_answer("add_project", {{"path", folder.string()}}).rfind("{\"project\"", 0), 0u);
  const std::string root = canonical_text(folder);
  release_store();
  fs::rename(folder, away);
  auto reopened = open_store(sandbox_.data(), stand_in_.model());
  ASSERT_TRUE(reopened) << reopened.error().message;
  use_store(*reopened);
  ASSERT_TRUE(bring_up_sources(imports_));
  EXPECT_TRUE(imports_.jobs_snapshot().empty());
  EXPECT_EQ(source_row(root)["status"], source_row(root)["detail"].get<std::string>() + " does not exist");

  write_file(away / "a.md", "# A\n\nedited elsewhere\n");
  write_file(away / "b.md", "# B\n\nmade elsewhere\n");
  fs::rename(away, folder);
  refresh_pass(imports_, 1);
  ASSERT_TRUE(eventually([&] { return imports_.jobs_snapshot().empty(); })) << "the import did not end";
  EXPECT_EQ(rows_of(root), disk_of(root));
  EXPECT_EQ(watched_roots(), std::vector<std::string>{root});
}

}  // namespace
}  // namespace korvel
