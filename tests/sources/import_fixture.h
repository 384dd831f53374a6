// A sandbox for import tests: isolated HOME, git configuration and data
// directory (GitSandbox), a store opened there with a counting stand-in
// embedder, a generated source tree, and one-line readers of index and
// timeline rows. Tear-down stops every watch and empties the import queue.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/events.h"
#include "history/talk_index_test_hooks.h"
#include "local/embedding.h"
#include "local/embedding_test_hooks.h"
#include "local/event.h"
#include "local/store.h"
#include "local/store_test_hooks.h"
#include "local/store_fixture.h"
#include "sources/git_fixture.h"
#include "sources/import_queue.h"
#include "sources/import_queue_test_hooks.h"
#include "sources/watcher.h"
#include "support/temp_dir.h"

namespace korvel::testing {

// Texts embedded since the last reset, across every model slot.
inline std::atomic<std::size_t>& embedded_texts() {
  static std::atomic<std::size_t> count{0};
  return count;
}

inline void use_counting_embedder() {
  set_embedder_for_tests([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    embedded_texts() += texts.size();
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(hash_embedding(t));
    return out;
  });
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
    use_counting_embedder();
    auto opened = open_store(sandbox_.data());
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = *opened;
    install_store_for_tests(store_);
    embedded_texts() = 0;  // the seed examples were embedded while opening
    emitter_ = std::make_shared<RecordingEmitter>();
    set_event_emitter(emitter_);
    reset_import_queue_for_tests();
  }

  void TearDown() override {
    for (const auto& root : watched_roots()) stop_watcher(root);
    // A change handler still working its last batch would use the next
    // test's store and embedder.
    for (int i = 0; i < 500 && running_change_handlers() > 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    configure_import_queue({});
    reset_import_queue_for_tests();
    set_event_emitter(nullptr);
    reset_store_for_tests();
    reset_talk_index_for_tests();  // it is opened in the data folder of the test that first used it
    set_embedder_for_tests(nullptr);
  }

  // The queue's imports run `runner` instead of the real import (none: the real one).
  static void use_import_runner(ImportRunner runner) {
    auto setup = import_queue_setup();
    setup.runner = std::move(runner);
    configure_import_queue(std::move(setup));
  }
  static void use_retry_delay(std::chrono::milliseconds delay) {
    auto setup = import_queue_setup();
    setup.retry_delay = delay;
    configure_import_queue(std::move(setup));
  }
  // The queue's clock stands still at `clock_` until a test moves it on.
  void use_manual_clock() {
    auto setup = import_queue_setup();
    setup.clock = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_.load())); };
    configure_import_queue(std::move(setup));
  }
  void advance_clock(std::chrono::milliseconds by) { clock_ += by.count(); }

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

  GitSandbox sandbox_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<RecordingEmitter> emitter_;
  std::atomic<std::int64_t> clock_{1'000'000};  // ms of the manual clock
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
