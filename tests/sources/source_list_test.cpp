// The source list, the projects and the store's counts through the process
// command table: path order, parents, status texts, the home folder written
// short, shared display names and poisoned locks.
#include "sources/source_list.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "local/store_fixture.h"
#include "sources/roots.h"
#include "support/command_answer.h"

namespace korvel {
namespace {

using testing::command_answer;
using testing::ScopedEnv;

// The tests write rows straight into the store's databases, call the commands by name and compare
// what comes back, often as exact JSON text, so key order and wording count too. Roots and events
// have no direct link: an event belongs to a root when its project equals the root's display name,
// normally the last path component. The helpers take a lock only for their own duration, because
// the commands called afterwards need the same locks.
class SourceList : public testing::StoreTest {
 protected:
  void add_roots(const std::vector<std::string>& paths) {
    auto index = store_->index.lock();
    ASSERT_TRUE(index);
    for (const auto& path : paths) {
      ASSERT_TRUE((*index)->db.execute("INSERT INTO roots (path, source_kind) VALUES (?1, 'local')", path));
    }
  }

  // Ids are project, kind and a counter from 0, so ("app", "commit", 2) writes appcommit0 and
  // appcommit1. A second call with the same project and kind would repeat those ids. The arguments
  // go into the SQL unescaped and must not contain quotes.
  void add_events(const std::string& project, const std::string& kind, int count) {
    for (int i = 0; i < count; ++i) {
      exec("INSERT INTO events (id, ts, kind, project, actor, text, source_kind, source_ref) VALUES ('" + project +
           kind + std::to_string(i) + "', '2024-01-01T00:00:00Z', '" + kind + "', '" + project +
           "', 'me', 'x', 'git', 'r')");
    }
  }

  // "<id> <- <parent or null>" for each row, in answer order.
  std::vector<std::string> parents() {
    auto answer = commands().call("sources_list").get();
    EXPECT_TRUE(answer) << answer.error().message;
    std::vector<std::string> out;
    for (const auto& row : *answer) {
      out.push_back(row["id"].get<std::string>() + " <- " +
                    (row["parent"].is_null() ? "null" : row["parent"].get<std::string>()));
    }
    return out;
  }

  template <class T, class Mutex>
  void poison(Guarded<T, Mutex>& guarded) {
    // The guard has to live inside the try block: the exception destroys it while unwinding, and
    // that marks the lock as poisoned.
    try {
      auto held = guarded.lock();
      throw std::runtime_error("a holder fails");
    } catch (const std::runtime_error&) {
      // the point: the lock is now poisoned
    }
  }
};

TEST_F(SourceList, RootsComeInPathOrderUnderTheirInnermostContainer) {
  // The input is shuffled, so the order must come from the command. Paths compare by component:
  // "a" sorts before "a-b", although '-' precedes '/' as a byte. /w/app is a text prefix of
  // /w/application but not its parent, and /w/app/lib/deep/er skips the unlisted /w/app/lib/deep
  // to reach /w/app/lib.
  add_roots({"/w/application", "/w/app/lib", "/a-b", "/w", "/w/app", "/a/b", "/w/app/lib/deep/er"});
  EXPECT_EQ(parents(), (std::vector<std::string>{
                           "/a/b <- null",
                           "/a-b <- null",
                           "/w <- null",
                           "/w/app <- /w",
                           "/w/app/lib <- /w/app",
                           "/w/app/lib/deep/er <- /w/app/lib",
                           "/w/application <- /w",
                       }));
}

TEST_F(SourceList, ARowShowsItsNameShortPathAndCounts) {
  ScopedEnv home("HOME", "/home/me");
  add_roots({"/home/me/code/app", "/srv/tool"});
  add_events("app", "commit", 2);
  add_events("app", "note", 1);
  add_events("app", "edit", 4);  // other kinds are not counted
  EXPECT_EQ(
      command_answer("sources_list"),
      R"([{"id":"/home/me/code/app","title":"app","detail":"~/code/app","status":"2 commits, 1 notes","parent":null},)"
      R"({"id":"/srv/tool","title":"tool","detail":"/srv/tool","status":"Indexed","parent":null}])");
}

TEST_F(SourceList, TheStatusHasNoSingularForm) {
  struct Case {
    int commits, notes;
    const char* status;
  } cases[] = {{1, 1, "1 commits, 1 notes"},
               {3, 0, "3 commits"},
               {0, 1, "1 notes"},
               {0, 0, "Indexed"},
               {12, 40, "12 commits, 40 notes"}};
  add_roots({"/src/p"});
  for (const auto& c : cases) {
    // Without this the counts would add up from case to case and the event ids, which restart at
    // 0, would collide.
    exec("DELETE FROM events");
    add_events("p", "commit", c.commits);
    add_events("p", "note", c.notes);
    auto rows = commands().call("sources_list").get();
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->at(0)["status"], c.status) << c.commits << " " << c.notes;
  }
  // A count that cannot run counts as 0.
  exec("DROP TABLE events");
  auto rows = commands().call("sources_list").get();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->at(0)["status"], "Indexed");
}

TEST_F(SourceList, TheHomeFolderIsReplacedOnlyAsWholeComponents) {
  // /home/meg shares only leading letters with /home/me and stays whole, while a trailing slash on
  // the home folder makes no difference. An empty home acts like an unset one, and a home that is
  // not valid UTF-8 is not shortened.
  struct Case {
    const char* home;  // nullptr: unset
    const char* path;
    const char* detail;
  } cases[] = {
      {"/home/me", "/home/me/code", "~/code"},     {"/home/me", "/home/me", "~"},
      {"/home/me", "/home/meg/x", "/home/meg/x"},  {"/home/me/", "/home/me/code", "~/code"},
      {"/home/me", "/Volumes/x", "/Volumes/x"},    {"", "/home/me/code", "/home/me/code"},
      {nullptr, "/home/me/code", "/home/me/code"}, {"/home/m\xFF", "/home/m\xFF/x", "/home/m\xFF/x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(short_path(c.path, c.home ? std::optional<std::string>(c.home) : std::nullopt), c.detail)
        << (c.home ? c.home : "unset") << " " << c.path;
  }
  // Through the command, HOME is read from the environment.
  ScopedEnv home("HOME", "/home/me");
  add_roots({"/home/meg/x", "/home/me"});
  EXPECT_EQ(command_answer("sources_list"),
            R"([{"id":"/home/me","title":"me","detail":"~","status":"Indexed","parent":null},)"
            R"({"id":"/home/meg/x","title":"x","detail":"/home/meg/x","status":"Indexed","parent":null}])");
}

TEST_F(SourceList, RootsSharingADisplayNameShareTheirCounts) {
  add_roots({"/one/proj", "/two/proj", "/three/renamed"});
  // The names file gives the third root the title "proj", so the same two commits appear in full
  // on all three rows rather than being divided.
  ASSERT_TRUE(write_names_file("/three/renamed", "proj"));
  add_events("proj", "commit", 2);
  auto rows = commands().call("sources_list").get();
  ASSERT_TRUE(rows);
  for (const auto& row : *rows) {
    EXPECT_EQ(row["title"], "proj") << row["id"];
    EXPECT_EQ(row["status"], "2 commits") << row["id"];
  }
}

TEST_F(SourceList, ProjectsAndStats) {
  EXPECT_EQ(command_answer("sources_list"), "[]");
  EXPECT_EQ(command_answer("source_projects"), "[]");
  EXPECT_EQ(command_answer("stats"), R"({"events":0,"promises":0,"sources":0})");

  add_roots({"/b/two", "/a/one"});
  ASSERT_TRUE(write_names_file("/a/one", "First"));
  add_events("two", "commit", 3);
  // Only the exact status 'open' counts: rows 1 and 8 make 2, while 'Open' in row 7 is left out.
  exec(
      "INSERT INTO promises (id, text, at_ms, status) VALUES ('1', 'x', 0, 'open'), ('2', 'x', 0, 'done'), "
      "('3', 'x', 0, 'dismissed'), ('4', 'x', 0, 'drafted'), ('5', 'x', 0, 'approved'), ('6', 'x', 0, 'sent'), "
      "('7', 'x', 0, 'Open'), ('8', 'x', 0, 'open')");
  // source_projects keeps the order in which the database lists the roots.
  std::vector<std::string> listed;
  {
    // The inner block frees the index lock before source_projects runs, which needs it too.
    auto index = store_->index.lock();
    listed = list_root_paths((*index)->db);
  }
  Json expected = Json::array();
  for (const auto& path : listed) expected.push_back({{"path", path}, {"name", path == "/a/one" ? "First" : "two"}});
  EXPECT_EQ(command_answer("source_projects"), dump_json(expected));
  EXPECT_EQ(command_answer("stats"), R"({"events":3,"promises":2,"sources":2})");
}

TEST_F(SourceList, APoisonedLockIsTheAnswer) {
  add_roots({"/a"});
  const std::string poisoned = std::string("error: ") + kPoisonedLock;
  // The timeline goes first, while the index lock still works, to show which commands need it.
  // Poisoning both at once would hide that source_projects does without the timeline.
  poison(store_->timeline);
  EXPECT_EQ(command_answer("sources_list"), poisoned);
  EXPECT_EQ(command_answer("stats"), poisoned);
  EXPECT_EQ(command_answer("source_projects"), R"([{"path":"/a","name":"a"}])");  // the index lock alone
  poison(store_->index);
  EXPECT_EQ(command_answer("source_projects"), poisoned);
}

}  // namespace
}  // namespace korvel
