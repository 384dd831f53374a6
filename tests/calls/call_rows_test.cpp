// A call's rows and files: UUID forms, audio pieces, the call's own events
// and the call list item.
#include "calls/call_rows.h"

#include <dirent.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

#include "local/timeline_db.h"
#include "support/temp_dir.h"

// Fault injection for reading folders: while armed, the read after the
// first audio piece fails with an I/O error, as a failing disk would.
std::atomic<bool> fail_folder_reads{false};

extern "C" dirent* readdir(DIR* dir) {
  using Real = dirent* (*)(DIR*);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  static thread_local bool piece_seen = false;
  if (fail_folder_reads && piece_seen) {
    piece_seen = false;
    errno = EIO;
    return nullptr;
  }
  dirent* entry = real(dir);
  if (entry != nullptr && fail_folder_reads) piece_seen = std::string_view(entry->d_name).ends_with(".m4a");
  return entry;
}

namespace korvel {
namespace {

using testing::TempDir;

TEST(CanonicalUuid, AcceptsTheUsualFormsOnly) {
  const std::string want = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {"6f9619ff-8b86-d011-b42d-00cf4fc964ff", true},
      {"6F9619FF-8B86-D011-B42D-00CF4FC964FF", true},
      {"{6f9619ff-8b86-d011-b42d-00cf4fc964ff}", true},
      {"6f9619ff8b86d011b42d00cf4fc964ff", true},
      {"urn:uuid:6f9619ff-8b86-d011-b42d-00cf4fc964ff", true},
      {"6f9619ff-8b86-d011-b42d-00cf4fc964f", false},
      {"6f9619ff-8b86-d011-b42d-00cf4fc964fg", false},
      {"6f9619ff8-b86-d011-b42d-00cf4fc964ff", false},
      {"{6f9619ff-8b86-d011-b42d-00cf4fc964ff", false},
      {"../../etc/passwd", false},
      {"current", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto got = canonical_uuid(c.text);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got) {
      EXPECT_EQ(*got, want);
    }
  }
}

constexpr const char* kId = "6f9619ff-8b86-d011-b42d-00cf4fc964ff";
constexpr const char* kUpperId = "6F9619FF-8B86-D011-B42D-00CF4FC964FF";

// Names come from the lower-case form of the id, whatever form it is given
// in; an id that is no UUID names no file at all.
TEST(CallFiles, RemovesOnlyTheCallsAudioPieces) {
  TempDir dir;
  testing::ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  const std::string id = kId;
  EXPECT_EQ(recording_path(id), dir / "Recordings" / (id + ".mp4"));
  EXPECT_EQ(recording_path(kUpperId), dir / "Recordings" / (id + ".mp4"));
  EXPECT_EQ(recording_path("{" + id + "}"), dir / "Recordings" / (id + ".mp4"));
  EXPECT_EQ(recording_path("abc"), std::nullopt);
  EXPECT_EQ(recording_path("../" + id), std::nullopt);
  remove_call_files(id);  // no folder yet: nothing happens
  const std::string upper = kUpperId;
  for (const std::string& name :
       {id + ".1.m4a", id + ".p22.m4a", id + ".full.m4a", id + ".m4a", id + "d.1.m4a", id + ".1.mp4", id + ".mp4",
        "x." + id + ".1.m4a", id + ".p0.m4a.part", upper + ".1.m4a", std::string("abc.1.m4a")}) {
    testing::write_file(dir / "Recordings" / name, "a");
  }
  remove_call_files("abc");
  remove_call_files(kUpperId);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(dir / "Recordings")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{upper + ".1.m4a", id + ".1.mp4", id + ".m4a", id + ".mp4",
                                            id + ".p0.m4a.part", id + "d.1.m4a", "abc.1.m4a", "x." + id + ".1.m4a"}));
}

// The pieces are removed under the timeline lock: a folder that cannot be
// read to its end stops the removal quietly instead of throwing.
TEST(CallFiles, AFolderReadErrorStopsTheRemovalWithoutThrowing) {
  TempDir dir;
  testing::ScopedEnv data("KORVEL_DATA", dir.path().c_str());
  testing::write_file(dir / "Recordings" / (std::string(kId) + ".1.m4a"), "a");
  fail_folder_reads = true;
  EXPECT_NO_THROW(remove_call_files(kId));
  fail_folder_reads = false;
}

TEST(CallRows, CallEventsAndDeletion) {
  TempDir dir;
  auto db = open_timeline_db(dir / "korvel.sqlite");
  ASSERT_TRUE(db);
  Event e;
  e.id = "call:1:start";
  e.ts = "2024-01-01T00:00:00Z";
  e.kind = EventKind::kCallStart;
  e.session_id = "ignored";
  e.entities = {{EntityKind::kPerson, "x", "x", 0, 1}};
  ASSERT_TRUE(insert_call_event(*db, "call-1", e));
  auto row = db->prepare(
      "SELECT kind || '|' || entities || '|' || coalesce(session_id, 'NULL') || '|' || "
      "source_kind || '|' || source_ref FROM events");
  ASSERT_TRUE(row && row->step().value_or(false));
  EXPECT_EQ(row->text(0), "call_start|[]|NULL|call|call-1");
  row->reset();
  ASSERT_TRUE(delete_call_rows(*db, "call-1"));
  ASSERT_TRUE(db->exec("DROP TABLE cards"));
  auto st = delete_call_rows(*db, "call-1");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "no such table: cards");
}

TEST(CallListItem, JsonKeysInFixedOrder) {
  std::vector<CallListItem> items = {{"a", "Call", "2024", 2, std::nullopt}, {"b", "T\"", "w", 0, "told"}};
  EXPECT_EQ(dump_json(call_list_item_json(items)), R"([{"id":"a","title":"Call","when":"2024","open":2,"told":null},)"
                                                   R"({"id":"b","title":"T\"","when":"w","open":0,"told":"told"}])");
}

}  // namespace
}  // namespace korvel
