#include "local/store.h"
#include "local/store_test_hooks.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "base/data_dir.h"
#include "base/launch_log.h"
#include "base/lazy.h"
#include "local/timeline_db.h"

namespace korvel {
namespace {

constexpr const char* kTimelineFile = "korvel.sqlite";
constexpr const char* kIndexFile = "index.sqlite";
constexpr const char* kBankVectorsFile = "example-vectors.bin";

// Every caller of store() tries the opening again, and a page's first calls
// come a dozen at once: the same failure is written once, and how often it
// came again is written when the outcome changes.
class OpenFailures {
 public:
  void note(const Result<std::shared_ptr<Store>>& opened) {
    std::lock_guard<std::mutex> l(mu_);
    const std::string message = opened ? std::string() : opened.error().message;
    if (!opened && message == last_) {
      ++repeats_;
      return;
    }
    if (repeats_ > 0) {
      launch_log(fmt::format("local store: the failure above came {} more time{}", repeats_, repeats_ == 1 ? "" : "s"));
    }
    repeats_ = 0;
    last_ = message;
    if (!opened) launch_log("local store: " + message);
  }

 private:
  std::mutex mu_;
  std::string last_;           // guarded by mu_; the last failure, empty after a success
  std::uint64_t repeats_ = 0;  // guarded by mu_; failures equal to last_ not yet written
};

Result<std::shared_ptr<Store>> open_default_store() {
  static OpenFailures* failures = new OpenFailures;  // lives as long as the process
  auto opened = open_store(data_dir());
  failures->note(opened);
  if (!opened) return fail("local store", opened.error());
  return opened;
}

// Set once by the command-line modes: from then on nothing may open the
// store read-write, create its files or migrate them.
std::atomic<bool> read_only_mode{false};

Lazy<Store>& process_store() {
  static Lazy<Store>* lazy = new Lazy<Store>(open_default_store);  // lives as long as the process
  return *lazy;
}

}  // namespace

Store::Store(Db timeline_db, ExampleBank example_bank, IndexData index_data, Dictionary known_terms,
             bool opened_read_only)
    : timeline(std::move(timeline_db)),
      bank(std::move(example_bank)),
      index(std::move(index_data)),
      dictionary(std::move(known_terms)),
      calls(),
      read_only(opened_read_only) {}

Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& dir) {
  std::shared_ptr<EmbeddingModel> model = model_slot();
  auto timeline = open_timeline_db(dir / kTimelineFile);
  if (!timeline) return std::unexpected(timeline.error());
  auto index = open_index_data(dir / kIndexFile, model);
  if (!index) return std::unexpected(index.error());
  auto bank = open_bank(*timeline, *model, dir / kBankVectorsFile);
  if (!bank) return std::unexpected(bank.error());
  // The known terms start empty: start-up fills them from the source roots
  // (that runs git, which is not the store's business).
  return std::make_shared<Store>(std::move(*timeline), std::move(*bank), std::move(*index), build_dictionary({}),
                                 false);
}

Result<std::shared_ptr<Store>> open_store_read_only(const std::filesystem::path& dir) {
  std::shared_ptr<EmbeddingModel> model = model_slot();
  auto timeline = open_timeline_db_read_only(dir / kTimelineFile);
  if (!timeline) return std::unexpected(timeline.error());
  auto index = open_index_data_read_only(dir / kIndexFile, model);
  if (!index) return std::unexpected(index.error());
  return std::make_shared<Store>(std::move(*timeline), bank_from_examples_empty(), std::move(*index),
                                 build_dictionary({}), true);
}

Result<std::shared_ptr<Store>> store() {
  if (read_only_mode.load()) {
    if (auto st = install_read_only_store(); !st) return std::unexpected(st.error());
    if (auto installed = process_store().peek()) return installed;
  }
  return process_store().get();
}

std::shared_ptr<Store> wait_for_store(std::chrono::milliseconds limit) { return process_store().wait_for(limit); }

void use_read_only_store() { read_only_mode.store(true); }

Status install_read_only_store() {
  if (process_store().peek()) return {};
  const auto dir = data_dir();
  auto opened = open_store_read_only(dir);
  if (!opened)
    return fail(fmt::format("Korvel's data in {} could not be read: {}", dir.string(), opened.error().message));
  process_store().install(std::move(*opened));  // a store installed meanwhile wins: fine either way
  return {};
}

void install_store_for_tests(std::shared_ptr<Store> s) {
  process_store().reset();
  process_store().install(std::move(s));
}

void reset_store_for_tests() { process_store().reset(); }

}  // namespace korvel
