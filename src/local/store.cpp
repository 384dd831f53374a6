#include "local/store.h"

#include <fmt/format.h>

#include "base/data_dir.h"
#include "base/launch_log.h"
#include "base/lazy.h"
#include "local/timeline_db.h"

namespace korvel {
namespace {

constexpr const char* kTimelineFile = "korvel.sqlite";
constexpr const char* kIndexFile = "index.sqlite";

Result<std::shared_ptr<Store>> open_default_store() {
  auto opened = open_store(data_dir());
  if (!opened) {
    launch_log("local store: " + opened.error().message);
    return fail("local store", opened.error());
  }
  return opened;
}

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
  auto bank = open_bank(*timeline, *model);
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

Result<std::shared_ptr<Store>> store() { return process_store().get(); }

Status install_read_only_store() {
  if (process_store().peek()) return {};
  const auto dir = data_dir();
  auto opened = open_store_read_only(dir);
  if (!opened) return fail(fmt::format("Korvel's data in {} could not be read: {}", dir.string(), opened.error().message));
  process_store().install(std::move(*opened));  // a store installed meanwhile wins: fine either way
  return {};
}

void install_store_for_tests(std::shared_ptr<Store> s) {
  process_store().reset();
  process_store().install(std::move(s));
}

void reset_store_for_tests() { process_store().reset(); }

}  // namespace korvel
