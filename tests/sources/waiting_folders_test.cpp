// Folders chosen while the embedding model could not be downloaded: kept
// across a restart in the data directory, and read once the store opens.
#include "sources/waiting_folders.h"

#include <gtest/gtest.h>

#include "base/data_dir.h"
#include "local/store.h"
#include "sources/import_fixture.h"
#include "sources/source_commands.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using testing::ImportTest;

class WaitingFolders : public ImportTest {
 protected:
  void SetUp() override {
    ImportTest::SetUp();
    use_retry_delay(std::chrono::milliseconds(10));
  }
  // What the application hands in: the folder and its repositories read on this thread.
  ReadFolder read_folder() {
    return [this](const std::string& path) { (void)import_folder_now(imports_, path, imports_.emitter()); };
  }
  std::string folder_ = path_text(fs::canonical(sandbox_.path()) / "atlas");
};

TEST_F(WaitingFolders, TheListKeepsEachFolderOnceInOrderAndADamagedListHoldsNone) {
  const fs::path dir = data_dir();
  EXPECT_TRUE(waiting_folders(dir).empty());
  for (const char* path : {"/a", "/b", "/a"}) ASSERT_TRUE(keep_waiting_folder(dir, path));
  EXPECT_EQ(waiting_folders(dir), (std::vector<std::string>{"/a", "/b"}));
  ASSERT_TRUE(forget_waiting_folder(dir, "/a"));
  EXPECT_EQ(waiting_folders(dir), (std::vector<std::string>{"/b"}));
  ASSERT_TRUE(forget_waiting_folder(dir, "/b"));
  EXPECT_FALSE(fs::exists(dir / "waiting-folders"));
  testing::write_file(dir / "waiting-folders", "{not a list");
  EXPECT_TRUE(waiting_folders(dir).empty());
}

TEST_F(WaitingFolders, AFolderChosenOfflineIsKeptAndReadAtTheNextStart) {
  testing::write_source_tree(folder_, false);
  // the first start: the store cannot open for want of its model
  use_import_runner(
      [](const std::string&, const ProgressCallback&) -> Result<SourceStats> { return fail(kModelNotDownloaded); });
  EXPECT_EQ(command_answer("add_project", Json{{"path", folder_}}), std::string("error: ") + kModelNotDownloaded);
  EXPECT_EQ(waiting_folders(data_dir()), std::vector<std::string>{folder_});

  // the next start, the model now fetched: an empty queue, the real import
  use_import_runner(nullptr);
  use_store(store_);
  ASSERT_TRUE(imports_.jobs_snapshot().empty());
  read_waiting_folders(imports_, data_dir(), read_folder());
  EXPECT_TRUE(imports_.root_is_indexed(folder_));
  EXPECT_TRUE(waiting_folders(data_dir()).empty());
  EXPECT_TRUE(imports_.jobs_snapshot().empty());
}

TEST_F(WaitingFolders, OtherFailuresAreNotKeptAndAVanishedFolderIsForgotten) {
  testing::write_source_tree(folder_, false);
  use_import_runner(
      [](const std::string&, const ProgressCallback&) -> Result<SourceStats> { return fail("disk full"); });
  EXPECT_EQ(command_answer("add_project", Json{{"path", folder_}}), "error: disk full");
  EXPECT_TRUE(waiting_folders(data_dir()).empty());

  ASSERT_TRUE(keep_waiting_folder(data_dir(), folder_ + "/gone"));
  use_store(store_);
  read_waiting_folders(imports_, data_dir(), read_folder());
  EXPECT_TRUE(waiting_folders(data_dir()).empty());
  EXPECT_TRUE(imports_.jobs_snapshot().empty());
}

}  // namespace
}  // namespace korvel
