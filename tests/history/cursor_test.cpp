/*
 * Builds a fake Cursor folder and checks what read_cursor_chats makes of it. A chat is joined from
 * two halves: its bubbles sit in the global state database under keys made of "bubbleId", the chat
 * id and the bubble id, and a workspace lists the chat id beside a folder that gives the project.
 * Most tests write both halves, read once, and compare a one-line summary of the notes or the list
 * of unread places. The two parsers beneath, for folder URLs and for single bubbles, are tested
 * first with tables of inputs.
 */
#include "history/cursor.h"

#include <gtest/gtest.h>

#include <set>

#include "base/sqlite.h"
#include "history/agent_fixtures.h"
#include "sources/roots.h"

namespace korvel {
namespace {

using testing::AgentHome;
using testing::bubble;
using testing::notes_summary;
using testing::write_cursor_global;
using testing::write_cursor_workspace;
using testing::write_file;

std::string folder_json(const std::filesystem::path& folder) {
  return R"({"folder":"file://)" + folder.string() + R"("})";
}

// Used as the failure message of the count checks, so that a wrong count shows what was reported.
// The places are dropped: two entries give "first;second;".
std::string reasons(const CursorRead& read) {
  std::string out;
  for (const auto& [reason, where] : read.unread) out += reason + ";";
  return out;
}

TEST(DecodeFileUrlPath, PercentEscapes) {
  struct Case {
    std::string in, out;
  };
  // An escape without two hex digits stays as typed, at the end of the text as well as in the
  // middle. UTF-8 is judged on the decoded bytes together: C3 and A9 from two escapes join into
  // one letter, while a lone FF becomes the replacement character. A query or fragment is not cut
  // off.
  for (const auto& c : std::vector<Case>{{"/a%20b", "/a b"},
                                         {"/%41bc", "/Abc"},
                                         {"/x%4", "/x%4"},
                                         {"/x%", "/x%"},
                                         {"/x%zz%4g", "/x%zz%4g"},
                                         {"/x%FFy", "/x\uFFFDy"},
                                         {"/caf%C3%A9", "/caf\u00e9"},
                                         {"host/p?q#f", "host/p?q#f"}}) {
    EXPECT_EQ(decode_file_url_path(c.in), c.out) << c.in;
  }
}

TEST(ParseBubble, AcceptsObjectsAndShortArraysOnly) {
  struct Case {
    std::string json;
    bool ok;
    int type;
    std::string created, text;
  };
  // In the object form a missing field takes 0 or "", but null or a value of another type refuses
  // the whole bubble. Unknown keys may hold anything and even repeat, whereas a second "type" is
  // refused. The array form goes by position (type, time, text) and may stop early, but a fourth
  // element is too many. A type must be written as an integer, so 1.0 fails, and 256 and -1 are
  // out of range. Text after the value also refuses it.
  for (const auto& c : std::vector<Case>{
           {R"({"type":1,"createdAt":"t","text":"hi","other":{"x":[1,2]},"other":0})", true, 1, "t", "hi"},
           {R"({})", true, 0, "", ""},
           {R"([2,"t","reply"])", true, 2, "t", "reply"},
           {R"([2])", true, 2, "", ""},
           {R"([2,"t","reply",4])", false, 0, "", ""},
           {R"({"type":256})", false, 0, "", ""},
           {R"({"type":-1})", false, 0, "", ""},
           {R"({"type":1.0})", false, 0, "", ""},
           {R"({"type":1,"createdAt":12})", false, 0, "", ""},
           {R"({"type":1,"text":null})", false, 0, "", ""},
           {R"({"type":1,"type":2})", false, 0, "", ""},
           {R"({"type":1} x)", false, 0, "", ""},
           {R"("text")", false, 0, "", ""},
       }) {
    auto b = parse_bubble(c.json);
    // Must stop the test on a mismatch, since the lines below dereference the optional.
    ASSERT_EQ(b.has_value(), c.ok) << c.json;
    if (!c.ok) continue;
    EXPECT_EQ(b->type, c.type) << c.json;
    EXPECT_EQ(b->created_at, c.created) << c.json;
    EXPECT_EQ(b->text, c.text) << c.json;
  }
}

// home_ has to stay the first member, because the folders after it are made inside it and members
// are initialised in declaration order. nested_ lies below repo_, which lets a test tell the
// repository's name "epsilon" from the folder's own name "web".
class CursorChats : public ::testing::Test {
 protected:
  AgentHome home_;
  std::filesystem::path repo_ = home_.folder("epsilon", true);
  std::filesystem::path nested_ = home_.folder("epsilon/app/web");
  std::filesystem::path plain_ = home_.folder("zeta");
};

TEST_F(CursorChats, NothingWithoutTheGlobalDatabase) {
  EXPECT_TRUE(read_cursor_chats(home_.cursor()).notes.empty());
  write_cursor_workspace(home_.cursor(), "w1", folder_json(plain_), Json::array({"c1"}));
  auto read = read_cursor_chats(home_.cursor());
  EXPECT_TRUE(read.notes.empty());
  EXPECT_TRUE(read.unread.empty());  // no Cursor chats at all is not a problem
}

TEST_F(CursorChats, PromptsAndOnlyTheLastReplyInTimeOrder) {
  // The keys are out of step with the times: b0 sorts before b1 but was sent 30 seconds later, so
  // only ordering by time gives the expected list. In c1 the latest reply is b4, but nothing is
  // left of it once its tag is dropped, so b3 counts as the last one and b2 is left out. b5 (no
  // time), b6 (type 3) and b7 (a number as its time) give no note and do not disturb the rest of
  // the chat.
  write_cursor_global(home_.cursor(), {
                                          {"bubbleId:c1:b1", bubble(1, "2025-03-01T10:00:00Z", "first prompt")},
                                          {"bubbleId:c1:b2", bubble(2, "2025-03-01T10:00:05Z", "early reply")},
                                          {"bubbleId:c1:b3", bubble(2, "2025-03-01T10:01:00Z", "final reply")},
                                          {"bubbleId:c1:b4", bubble(2, "2025-03-01T10:02:00Z", "<tool>dropped</tool>")},
                                          {"bubbleId:c1:b0", bubble(1, "2025-03-01T10:00:30Z", "second prompt")},
                                          {"bubbleId:c1:b5", bubble(1, "", "no time")},
                                          {"bubbleId:c1:b6", bubble(3, "2025-03-01T10:00:31Z", "other type")},
                                          {"bubbleId:c1:b7", R"({"type":1,"createdAt":5,"text":"numeric time"})"},
                                          {"bubbleId:c2:x1", bubble(2, "2025-03-02T00:00:00Z", "reply one")},
                                          {"bubbleId:c2:x2", bubble(2, "2025-03-02T00:00:01Z", "reply two")},
                                          {"bubbleId:c3:y1", bubble(1, "2025-03-03T00:00:00Z", "prompt only")},
                                          {"bubbleId:c3:y2", bubble(1, "2025-03-03T00:00:01Z", "another prompt")},
                                      });
  write_cursor_workspace(home_.cursor(), "w1", folder_json(nested_), Json::array({"c1", "c2", "c3"}));
  auto read = read_cursor_chats(home_.cursor());
  EXPECT_EQ(notes_summary(read.notes),
            "me|first prompt, me|second prompt, them|final reply, them|reply two, me|prompt only, "
            "me|another prompt");
  const Event& reply = read.notes[2];
  EXPECT_EQ(reply.id, "cursor:bubbleId:c1:b3");
  EXPECT_EQ(reply.source.ref, "bubbleId:c1:b3");
  EXPECT_EQ(reply.source.title, "Cursor");
  EXPECT_EQ(reply.ts, "2025-03-01T10:01:00Z");
  EXPECT_EQ(reply.session_id, "c1");
  EXPECT_EQ(reply.project, "epsilon");  // the repository root above the workspace folder
  // Counts chats, not notes: three chats gave six notes here.
  EXPECT_EQ(read.chats_read, 3u);
}

TEST_F(CursorChats, EqualTimesKeepKeyOrderAndBlobsAreSkipped) {
  write_cursor_global(home_.cursor(),
                      {{"bubbleId:c1:a", bubble(1, "t", "one")}, {"bubbleId:c1:b", bubble(1, "t", "two")}});
  {
    // The inner scope lets go of the statement and the connection before the chats are read. The
    // row holds the same JSON as a good bubble but is stored as a BLOB instead of TEXT, so the
    // storage type alone decides that it is skipped; otherwise "me|blob" would come third.
    auto db = Db::open((home_.cursor() / "globalStorage" / "state.vscdb").native());
    std::string blob = bubble(1, "t", "blob");
    auto st = db->prepare("INSERT INTO cursorDiskKV (key, value) VALUES ('bubbleId:c1:c', ?1)");
    st->bind_blob(1, blob.data(), blob.size());
    ASSERT_TRUE(st->run());
  }
  write_cursor_workspace(home_.cursor(), "w1", folder_json(plain_), Json::array({"c1"}));
  EXPECT_EQ(notes_summary(read_cursor_chats(home_.cursor()).notes), "me|one, me|two");
}

TEST_F(CursorChats, ChatIdMatchesBubbleKeysExactly) {
  // A LIKE pattern would let "_" match any character and fold letter case.
  write_cursor_global(home_.cursor(), {{"bubbleId:a_c:1", bubble(1, "t1", "mine")},
                                       {"bubbleId:abc:1", bubble(1, "t2", "underscore matched b")},
                                       {"bubbleId:A_C:1", bubble(1, "t3", "case folded")},
                                       {"bubbleId:a_c:x:2", bubble(1, "t4", "colon in bubble id")},
                                       {"bubbleId:a_cd:1", bubble(1, "t5", "longer chat id")}});
  // The match ends at the colon after the chat id, which keeps "a_cd" out. Whatever follows that
  // colon is the bubble id, further colons included, so "a_c:x:2" belongs to chat "a_c".
  write_cursor_workspace(home_.cursor(), "w1", folder_json(plain_), Json::array({"a_c"}));
  EXPECT_EQ(notes_summary(read_cursor_chats(home_.cursor()).notes), "me|mine, me|colon in bubble id");
}

TEST_F(CursorChats, WorkspacesWithoutALocalFolderAreSkippedAndReported) {
  // The chat exists and has a usable prompt, so an empty result can only come from the workspaces
  // that list it.
  write_cursor_global(home_.cursor(), {{"bubbleId:c1:1", bubble(1, "t", "hello")}});
  write_cursor_workspace(home_.cursor(), "no-folder", R"({"workspace":"file:///x.code-workspace"})",
                         Json::array({"c1"}));
  write_cursor_workspace(home_.cursor(), "not-text", R"({"folder":7})", Json::array({"c1"}));
  write_cursor_workspace(home_.cursor(), "remote", R"({"folder":"vscode-remote://ssh/x"})", Json::array({"c1"}));
  write_cursor_workspace(home_.cursor(), "bad-json", "{", Json::array({"c1"}));
  write_cursor_workspace(home_.cursor(), "no-chats", folder_json(plain_), nullptr);
  auto read = read_cursor_chats(home_.cursor());
  EXPECT_TRUE(read.notes.empty());
  // Five workspaces but four reports: "no-chats" has a good folder and merely lists nothing, which
  // is no problem to report.
  EXPECT_EQ(read.unread.size(), 4u) << reasons(read);
}

TEST_F(CursorChats, ChatListedTwiceGivesNotesPerWorkspace) {
  write_cursor_global(home_.cursor(), {{"bubbleId:c1:1", bubble(1, "t", "shared")}});
  auto encoded = "file://" + (home_.home() / "work").string() + "/z%65ta";  // percent-decoded to "zeta"
  write_cursor_workspace(home_.cursor(), "w1", R"({"folder":")" + encoded + R"("})", Json::array({"c1"}));
  write_cursor_workspace(home_.cursor(), "w2", folder_json(repo_), Json::array({"c1"}));
  auto read = read_cursor_chats(home_.cursor());
  ASSERT_EQ(read.notes.size(), 2u);
  // Compared as a set, so the test does not depend on which workspace is read first.
  std::set<std::string> projects{*read.notes[0].project, *read.notes[1].project};
  EXPECT_EQ(projects, (std::set<std::string>{"zeta", "epsilon"}));
  // The id is built from the bubble's key alone, so the two notes share it and differ by project;
  // code that keys notes by id would merge them.
  EXPECT_EQ(read.notes[0].id, read.notes[1].id);
}

TEST_F(CursorChats, ProjectNameComesFromNamesFile) {
  // The written name wins over the folder's own, which would otherwise give "zeta".
  ASSERT_TRUE(write_names_file(plain_, std::string("Zeta Project")));
  write_cursor_global(home_.cursor(), {{"bubbleId:c1:1", bubble(1, "t", "named")}});
  auto gone = home_.home() / "work" / "vanished";  // no longer exists: named after itself
  write_cursor_workspace(home_.cursor(), "w1", folder_json(plain_), Json::array({"c1"}));
  write_cursor_workspace(home_.cursor(), "w2", folder_json(gone), Json::array({"c1"}));
  auto read = read_cursor_chats(home_.cursor());
  ASSERT_EQ(read.notes.size(), 2u);
  std::set<std::string> projects{*read.notes[0].project, *read.notes[1].project};
  EXPECT_EQ(projects, (std::set<std::string>{"Zeta Project", "vanished"}));
}

TEST_F(CursorChats, MalformedGlobalDatabaseIsReportedAndSkipped) {
  write_file(home_.cursor() / "globalStorage" / "state.vscdb", std::string(4096, 'x'));
  write_cursor_workspace(home_.cursor(), "w1", folder_json(plain_), Json::array({"c1", "c2"}));
  auto read = read_cursor_chats(home_.cursor());
  EXPECT_TRUE(read.notes.empty());
  // Two chats are listed but one report is expected: a failure of the shared database is told
  // once, not for each chat that needed it.
  ASSERT_EQ(read.unread.size(), 1u) << reasons(read);
  EXPECT_NE(read.unread[0].first.find("global state database could not be read"), std::string::npos);
}

TEST_F(CursorChats, LockedGlobalDatabaseIsReportedAndSkipped) {
  write_cursor_global(home_.cursor(), {{"bubbleId:c1:1", bubble(1, "t", "hello")}});
  write_cursor_workspace(home_.cursor(), "w1", folder_json(plain_), Json::array({"c1", "c2", "c3"}));
  auto writer = Db::open((home_.cursor() / "globalStorage" / "state.vscdb").native());
  // Shuts out readers only while the database uses a rollback journal; in WAL mode they could
  // still read and the test would find a note.
  ASSERT_TRUE(writer->exec("BEGIN EXCLUSIVE"));
  auto read = read_cursor_chats(home_.cursor());  // waits out the busy timeout once
  EXPECT_TRUE(read.notes.empty());
  // With three chats listed, a single report shows that the read gives up at the first lock
  // instead of trying, and waiting, again for each chat.
  ASSERT_EQ(read.unread.size(), 1u) << reasons(read);
  EXPECT_NE(read.unread[0].first.find("locked"), std::string::npos) << reasons(read);
  writer->rollback();
  // The same call works once the lock is gone, so the failure is not remembered. c2 and c3 have no
  // bubbles and add nothing.
  EXPECT_EQ(read_cursor_chats(home_.cursor()).notes.size(), 1u);
}

}  // namespace
}  // namespace korvel
