#include "local/store.h"

#include <fmt/format.h>

#include <cstdint>
#include <mutex>
#include <string>

#include "base/data_dir.h"
#include "base/launch_log.h"
#include "base/lazy.h"
#include "local/timeline_db.h"
#include "platform/model_download.h"

namespace korvel {
namespace {

constexpr const char* kTimelineFile = "korvel.sqlite";
constexpr const char* kIndexFile = "index.sqlite";
constexpr const char* kBankVectorsFile = "example-vectors.bin";

// Every caller of StoreAccess::get tries the opening again, and a page's first calls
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

// What the user is told when the store cannot open: the model fetch's own
// text names an address on the hub and the transfer's detail, which the
// launch log keeps; the user needs to know what to mend.
Error for_the_user(const Error& cause) {
  if (is_model_fetch_failure(cause)) return Error{kModelNotDownloaded};
  return cause;
}

}  // namespace

Store::Store(Db timeline_db, ExampleBank example_bank, IndexData index_data, Dictionary known_terms,
             std::shared_ptr<EmbeddingModel> embedding_model, bool opened_read_only)
    : timeline(std::move(timeline_db)),
      bank(std::move(example_bank)),
      index(std::move(index_data)),
      dictionary(std::move(known_terms)),
      calls(),
      model(std::move(embedding_model)),
      read_only(opened_read_only) {}

Result<std::shared_ptr<Store>> open_store(const std::filesystem::path& dir, std::shared_ptr<EmbeddingModel> model) {
  auto timeline = open_timeline_db(dir / kTimelineFile);
  if (!timeline) return std::unexpected(timeline.error());
  auto index = open_index_data(dir / kIndexFile, model);
  if (!index) return std::unexpected(index.error());
  auto bank = open_bank(*timeline, *model, dir / kBankVectorsFile);
  if (!bank) return std::unexpected(bank.error());
  // The known terms start empty: start-up fills them from the source roots
  // (that runs git, which is not the store's business).
  return std::make_shared<Store>(std::move(*timeline), std::move(*bank), std::move(*index), build_dictionary({}),
                                 std::move(model), false);
}

Result<std::shared_ptr<Store>> open_store_read_only(const std::filesystem::path& dir,
                                                    std::shared_ptr<EmbeddingModel> model) {
  auto timeline = open_timeline_db_read_only(dir / kTimelineFile);
  if (!timeline) return std::unexpected(timeline.error());
  auto index = open_index_data_read_only(dir / kIndexFile, model);
  if (!index) return std::unexpected(index.error());
  return std::make_shared<Store>(std::move(*timeline), bank_from_examples_empty(), std::move(*index),
                                 build_dictionary({}), std::move(model), true);
}

struct StoreAccess::Shared {
  // `lazy` is a member, so the opening it runs never outlives this.
  Shared(StoreMode m, std::shared_ptr<EmbeddingModel> embedding_model, DataDir d, bool opens = true)
      : mode(m), model(std::move(embedding_model)), dir(std::move(d)), opens_store(opens), lazy([this] {
          return open();
        }) {}

  const StoreMode mode;
  const std::shared_ptr<EmbeddingModel> model;  // handed to the store when it opens
  const DataDir dir;                            // none: data_dir()
  const bool opens_store;                       // false: made around a store opened before, or none
  OpenFailures failures;                        // read-write only: the read-only modes write no log
  Lazy<Store> lazy;

  Result<std::shared_ptr<Store>> open() {
    if (!opens_store) return fail("local store: not open");
    const auto where = dir ? dir() : data_dir();
    if (mode == StoreMode::kReadOnly) {
      auto opened = open_store_read_only(where, model);
      if (!opened)
        return fail(fmt::format("Korvel's data in {} could not be read: {}", where.string(), opened.error().message));
      return opened;
    }
    auto opened = open_store(where, model);
    failures.note(opened);  // the cause as it came, for the launch log
    if (!opened) return fail("local store", for_the_user(opened.error()));
    return opened;
  }
};

StoreAccess::StoreAccess(StoreMode mode, std::shared_ptr<EmbeddingModel> model, DataDir dir)
    : shared_(std::make_shared<Shared>(mode, std::move(model), std::move(dir))) {}

StoreAccess::StoreAccess(std::shared_ptr<Store> opened)
    : shared_(std::make_shared<Shared>(StoreMode::kReadWrite, nullptr, DataDir(), false)) {
  shared_->lazy.install(std::move(opened));
}

Result<std::shared_ptr<Store>> StoreAccess::get() const { return shared_->lazy.get(); }

std::shared_ptr<Store> StoreAccess::wait_for(std::chrono::milliseconds limit) const {
  return shared_->lazy.wait_for(limit);
}

}  // namespace korvel
