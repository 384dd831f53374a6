// A process killed in the middle of an import: the next start resumes the
// import, both databases pass their integrity check and no row is doubled.
//
// The test program runs itself a second time as the importing child (the
// environment variable below names the folder to import); the parent kills
// it with SIGKILL once some files are stored.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <thread>

#include "base/process.h"
#include "sources/import_fixture.h"
#include "sources/startup.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildFolder = "KORVEL_IMPORT_CHILD_FOLDER";
constexpr int kFiles = 300;

// The child: imports the folder with a slow stand-in embedder, in its own
// process-wide store (KORVEL_DATA comes from the parent).
TEST(ImportCrashChild, ImportsTheFolderSlowly) {
  const char* folder = std::getenv(kChildFolder);
  if (folder == nullptr) GTEST_SKIP() << "runs only as the child of ImportCrash";
  set_embedder_for_tests([](const std::vector<std::string>& texts) -> Result<std::vector<Vector>> {
    std::this_thread::sleep_for(3ms);
    std::vector<Vector> out;
    for (const auto& t : texts) out.push_back(hash_embedding(t));
    return out;
  });
  ASSERT_TRUE(queue_import(folder));
  (void)import_with_retry(folder, [] {});
}

std::string scalar(const fs::path& db_file, const std::string& sql) {
  auto db = Db::open(db_file.string(), OpenMode::kReadOnly);
  if (!db) return "error";
  auto rows = testing::column_of(*db, sql);
  return rows.empty() ? "none" : rows[0];
}

class ImportCrash : public testing::ImportTest {};

TEST_F(ImportCrash, TheNextStartResumesAndNoRowIsDoubled) {
  const fs::path folder = sandbox_.path() / "big";
  for (int i = 0; i < kFiles; ++i) {
    testing::write_file(folder / "notes" / ("n" + std::to_string(i) + ".md"),
                        "# Note " + std::to_string(i) + "\n\nSome words about topic " + std::to_string(i) +
                            ".\n\n## More\n\nA second section.\n");
  }
  // The child opens the databases itself: this process lets go of them.
  reset_store_for_tests();
  store_.reset();
  ProcessOptions options;
  options.env = {{kChildFolder, folder.string()}};
  auto child = spawn_child({"/proc/self/exe", "--gtest_filter=ImportCrashChild.*"}, options);
  ASSERT_TRUE(child) << child.error().message;
  const fs::path index_file = sandbox_.data() / "index.sqlite";
  bool some_stored = false;
  for (int i = 0; i < 3000 && !some_stored; ++i) {
    std::this_thread::sleep_for(10ms);
    const std::string n = fs::exists(index_file) ? scalar(index_file, "SELECT count(*) FROM files") : "0";
    // Before the child has made its tables the count is an "error: ..." text.
    some_stored = !n.empty() && n.find_first_not_of("0123456789") == std::string::npos && std::stoi(n) >= 20;
  }
  child->kill();
  ASSERT_TRUE(some_stored) << "the child stored nothing";
  ASSERT_NE(scalar(index_file, "SELECT count(*) FROM files"), std::to_string(kFiles)) << "the child finished first";

  auto reopened = open_store(sandbox_.data());
  ASSERT_TRUE(reopened) << reopened.error().message;
  store_ = *reopened;
  install_store_for_tests(store_);
  ASSERT_TRUE(bring_up_sources());
  EXPECT_NE(log().find("sources: resuming the import of " + folder.string()), std::string::npos);
  for (int i = 0; i < 3000 && !import_jobs_snapshot().empty(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(import_jobs_snapshot().empty());

  EXPECT_EQ(index_rows("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(timeline_rows("PRAGMA integrity_check"), (std::vector<std::string>{"ok"}));
  EXPECT_EQ(index_count("files"), std::to_string(kFiles));
  EXPECT_EQ(index_rows("SELECT count(*) FROM roots WHERE indexed_at IS NOT NULL").at(0), "1");
  EXPECT_EQ(index_count("chunks_fts"), index_count("chunks"));
  // Every file's chunks are numbered 0..n-1 exactly once.
  EXPECT_EQ(index_rows("SELECT count(*) FROM (SELECT file FROM chunks GROUP BY file "
                       "HAVING min(ord) != 0 OR max(ord) + 1 != count(*) OR count(DISTINCT ord) != count(*))")
                .at(0),
            "0");
  EXPECT_EQ(index_rows("SELECT count(*) FROM chunks WHERE file NOT IN (SELECT id FROM files)").at(0), "0");
}

}  // namespace
}  // namespace korvel
