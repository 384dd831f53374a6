// A sandbox for import tests: isolated HOME, git configuration and data
// directory (GitSandbox), a store opened there with a counting stand-in
// model, the test's own import queue and command table over that store, a
// generated source tree, and one-line readers of index and timeline rows.
// Tear-down stops every watch.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/desktop_part/commands.h"
#include "base/command_table.h"
#include "base/events.h"
#include "history/talk_index_test_hooks.h"
#include "local/embedding.h"
#include "local/event.h"
#include "local/store.h"
#include "local/store_fixture.h"
#include "sources/git_fixture.h"
#include "sources/import_queue.h"
#include "sources/watcher.h"
#include "support/command_answer.h"
#include "support/stand_in_model.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace korvel::testing {

// Texts embedded since the last reset, across every counting model.
inline std::atomic<std::size_t>& embedded_texts() {
  static std::atomic<std::size_t> count{0};
  return count;
}

// Hash vectors, counted in embedded_texts().
inline Result<std::vector<Vector>> counted_vectors(const std::vector<std::string>& texts) {
  embedded_texts() += texts.size();
  return hash_vectors(texts);
}

// A folder with a small Markdown vault, some code and a plain text file;
// `repo` makes it a git repository with one commit.
inline void write_source_tree(const std::filesystem::path& folder, bool repo) {
  write_file(folder / "notes" / "a.md",
             "# Plans\n\nWe ship the importer.\n\n## Tasks\n\n- [ ] write docs \xF0\x9F\x93\x85 2030-01-02\n"
             "- [ ] no date here\n- [x] done task \xF0\x9F\x93\x85 2030-01-03\n");
  write_file(folder / "notes" / "b.md", "# Meeting\n\nTalked with Dana about the launch.\n");
  write_file(folder / "src" / "main.py", "def main():\n    return 42\n\n\nclass Runner:\n    pass\n");
  write_file(folder / "readme.txt", "A plain text file about the project.\n");
  if (repo) {
    GitSandbox::init(folder);
    GitSandbox::commit(folder, "first", {}, "me@example.com", "2024-05-01T10:00:00+02:00");
  }
}

class ImportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open_store(sandbox_.data(), stand_in_.model());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    store_access_ = StoreAccess(store_);
    make_queue();
    embedded_texts() = 0;  // the seed examples were embedded while opening
    emitter_ = std::make_shared<RecordingEmitter>();
    set_event_emitter(emitter_);
  }

  void TearDown() override {
    for (const auto& root : watched_roots()) stop_watcher(root);
    // A change handler still working its last batch would use the next
    // test's store and embedder.
    for (int i = 0; i < 500 && running_change_handlers() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    set_event_emitter(nullptr);
    reset_talk_index_for_tests();  // it is opened in the data folder of the test that first used it
  }

  // The test lets go of its store (a child process, or a start that comes
  // later, opens the files itself): the watches stop and the queue is made
  // again over no store.
  void release_store() {
    for (const auto& root : watched_roots()) stop_watcher(root);
    store_access_ = StoreAccess(std::shared_ptr<Store>());
    make_queue();
    // The threads of the stopped watches and of imports still ending hold
    // the store a moment longer. It closes here, on this thread, once they
    // let go of it, so the files are free when this returns.
    ASSERT_TRUE(eventually([this] { return store_.use_count() <= 1; })) << "a thread still holds the store";
    store_.reset();
  }

  // A restart: the watches stop, and from here on the test works on `store`
  // (a new store over the same files) through a new, empty queue.
  void use_store(std::shared_ptr<Store> store) {
    for (const auto& root : watched_roots()) stop_watcher(root);
    store_ = std::move(store);
    store_access_ = StoreAccess(store_);
    make_queue();
  }

  // The queue's imports run `runner` from the next attempt on, instead of
  // the real import (none: the real one). The queue and its registry stay.
  void use_import_runner(ImportRunner runner) {
    std::lock_guard<std::mutex> l(runner_mu_);
    runner_ = std::move(runner);
  }
  // A new, empty queue whose second attempt comes `delay` after the first.
  void use_retry_delay(std::chrono::milliseconds delay) {
    retry_delay_ = delay;
    make_queue();
  }
  // A new, empty queue whose clock stands still at `clock_` until a test
  // moves it on.
  void use_manual_clock() {
    manual_clock_ = true;
    make_queue();
  }
  void advance_clock(std::chrono::milliseconds by) { clock_ += by.count(); }

  // Every command of the application, over this test's store and queue;
  // registered on first use.
  CommandTable& commands() { return commands_.over(imports_); }
  // The answer of a command of commands(), as testing::command_answer gives it.
  std::string command_answer(const std::string& name, Json args = Json::object()) {
    return testing::command_answer(commands(), name, std::move(args));
  }

  // The first column of every row of a query on index.sqlite.
  std::vector<std::string> index_rows(const std::string& sql) {
    auto index = store_->index.lock();
    return column_of((*index)->db, sql);
  }
  std::vector<std::string> timeline_rows(const std::string& sql) {
    auto db = store_->timeline.lock();
    return column_of(**db, sql);
  }
  std::string index_count(const std::string& table) { return index_rows("SELECT count(*) FROM " + table).at(0); }

  // The "stage" of every job in every "index" event sent so far, one text per event.
  std::vector<std::string> event_stages() {
    std::vector<std::string> out;
    for (const auto& sent : emitter_->sent()) {
      std::string stages;
      for (const auto& job : sent.payload) stages += (stages.empty() ? "" : ",") + job["stage"].get<std::string>();
      out.push_back(stages.empty() ? "[]" : stages);
    }
    return out;
  }

  std::string log() { return read_file(sandbox_.data() / "launch.log"); }

  StandInModel stand_in_{counted_vectors};  // the store's model
  GitSandbox sandbox_;
  std::shared_ptr<Store> store_;
  StoreAccess store_access_{std::shared_ptr<Store>()};  // around store_ once it is open
  ImportQueue imports_{store_access_};                  // made again by make_queue
  std::shared_ptr<RecordingEmitter> emitter_;
  std::atomic<std::int64_t> clock_{1'000'000};  // ms of the manual clock

  // A new, empty queue over this test's store: its runner is the one a test
  // chose, else the real import; its clock the manual one once chosen.
  void make_queue() {
    ImportQueueSetup setup;
    setup.runner = [this](const std::string& path, const ProgressCallback& progress) -> Result<SourceStats> {
      ImportRunner chosen;
      {
        std::lock_guard<std::mutex> l(runner_mu_);
        chosen = runner_;
      }
      if (chosen) return chosen(path, progress);
      auto s = store_access_.get();
      if (!s) return std::unexpected(s.error());
      return imports_.import_and_watch(**s, path, progress);
    };
    setup.retry_delay = retry_delay_;
    if (manual_clock_) {
      setup.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_.load())); };
    }
    imports_ = ImportQueue(store_access_, std::move(setup));
    commands_.reset();  // its commands were registered over the old queue
  }

 private:
  std::mutex runner_mu_;
  ImportRunner runner_;  // guarded by runner_mu_; none: the real import
  std::chrono::milliseconds retry_delay_ = kRetryDelay;
  bool manual_clock_ = false;
  testing::AppCommands commands_;
};

// A decision of `project` as the memory program's recall gives it, dated
// 2024-05-01T10:00:00Z, without text.
inline Event recalled_decision(const std::string& id, const std::string& project) {
  Event decision;
  decision.id = id;
  decision.ts = "2024-05-01T10:00:00Z";
  decision.kind = EventKind::kDecision;
  decision.source.kind = SourceKind::kBrenlow;
  decision.project = project;
  return decision;
}

// The canonical path of a folder, as the index keys it.
inline std::string canonical_text(const std::filesystem::path& folder) {
  return std::filesystem::canonical(folder).string();
}

}  // namespace korvel::testing
