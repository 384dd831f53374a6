/*
 * Writes Codex transcripts as JSON lines under a test home and checks what read_codex_rollout
 * makes of them: the notes, their ids and project, the outcome and the stopping line. Each read
 * through the fixture goes to a new numbered file, so one test can read several transcripts
 * without mixing them. The last test covers list_jsonl_files, which walks the folder tree.
 */
#include "history/codex.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "history/agent_fixtures.h"

namespace korvel {
namespace {

using testing::AgentHome;
using testing::codex_message;
using testing::codex_meta;
using testing::jsonl;
using testing::notes_summary;
using testing::write_file;

class CodexRollout : public ::testing::Test {
 protected:
  TranscriptRead read(const std::vector<Json>& lines) {
    auto file = home_.codex() / "2025" / "01" / "02" / ("rollout-" + std::to_string(++n_) + ".jsonl");
    write_file(file, jsonl(lines));
    return read_codex_rollout(file);
  }

  // Must stay declared before repo_ and other_: members are initialized in declaration order, and
  // both of those call home_.folder.
  AgentHome home_;
  std::string repo_ = home_.folder("gamma", true).string();
  std::string other_ = home_.folder("delta").string();
  int n_ = 0;
};

TEST_F(CodexRollout, KeepsUserNotesThenTheLastAnswer) {
  auto r = read({
      codex_meta("sess-1", repo_),
      codex_message("user", "m1", "t1", "<environment_context>cwd</environment_context>"),
      codex_message("user", "m2", "t2",
                    "context here\n## My request for Codex:\n fix it ## My request for Codex: twice"),
      codex_message("assistant", "m3", "t3", "first reply", "output_text"),
      codex_message("assistant", "m4", "t4", "last reply", "output_text"),
      codex_message("user", "m5", "t5", "and tests"),
  });
  // m1 holds only the environment block and gives nothing. m2 keeps what follows the first marker,
  // without the leading space, and the second marker stays as text. m4 replaces m3, and comes
  // after m5 although it was written earlier.
  EXPECT_EQ(notes_summary(r.notes), "me|fix it ## My request for Codex: twice, me|and tests, them|last reply");
  const Event& first = r.notes[0];
  EXPECT_EQ(first.id, "codex:sess-1:m2");
  EXPECT_EQ(first.ts, "t2");
  EXPECT_EQ(first.project, "gamma");
  EXPECT_EQ(first.session_id, "sess-1");
  EXPECT_EQ(first.source.title, "Codex");
  EXPECT_EQ(first.source.ref.substr(first.source.ref.size() - 3), "#m2");
}

TEST_F(CodexRollout, SubAgentSessionsGiveNothing) {
  // m0 stands before the meta line, so a note already met must be dropped too once the session
  // proves to be a sub-agent's.
  auto sub = read({codex_message("user", "m0", "t0", "early"), codex_meta("s", repo_, {{"subagent", "review"}}),
                   codex_message("user", "m1", "t1", "hi")});
  EXPECT_TRUE(sub.notes.empty());
  EXPECT_EQ(sub.outcome, TranscriptOutcome::kSubAgent);
  // A source that is text, or an object without the key, is an ordinary session.
  EXPECT_EQ(read({codex_meta("s", repo_, "cli"), codex_message("user", "m1", "t1", "hi")}).notes.size(), 1u);
  EXPECT_EQ(read({codex_meta("s", repo_, {{"exec", true}}), codex_message("user", "m1", "t1", "hi")}).notes.size(), 1u);
}

TEST_F(CodexRollout, ProjectNeedsAWorkingFolderFromMetaOrTurnContext) {
  Json stray_cwd = codex_message("user", "m1", "t1", "no folder yet");
  stray_cwd["payload"]["cwd"] = repo_;  // a message's cwd does not count
  auto none = read({stray_cwd, codex_message("user", "m2", "t2", "still none")});
  EXPECT_TRUE(none.notes.empty());
  EXPECT_EQ(none.outcome, TranscriptOutcome::kNoWorkingFolder);

  // The folder arrives only after m1, yet m1 gets project delta as well: the project holds for the
  // whole transcript, not just for the lines that follow.
  Json turn = {{"timestamp", "t"}, {"type", "turn_context"}, {"payload", {{"cwd", other_}}}};
  auto later = read({codex_message("user", "m1", "t1", "early"), turn, codex_message("user", "m2", "t2", "late")});
  ASSERT_EQ(later.notes.size(), 2u);
  EXPECT_EQ(later.notes[0].project, "delta");
  EXPECT_EQ(later.notes[1].project, "delta");
  // Notes before any session_meta have an empty session id.
  EXPECT_EQ(later.notes[0].id, "codex::m1");
}

TEST_F(CodexRollout, LineIdFallsBackToOrdinalThenTimestamp) {
  // Both messages have an empty id. This one has a timestamp too, so the result codex:s:42 shows
  // that the ordinal goes before t2.
  Json with_ordinal = codex_message("user", "", "t2", "by ordinal");
  with_ordinal["ordinal"] = 42;
  auto r = read({codex_meta("s", repo_), codex_message("user", "", "t1", "by time"), with_ordinal});
  ASSERT_EQ(r.notes.size(), 2u);
  EXPECT_EQ(r.notes[0].id, "codex:s:t1");
  EXPECT_EQ(r.notes[1].id, "codex:s:42");
}

TEST_F(CodexRollout, LinesThatGiveNoNote) {
  Json not_message = codex_message("user", "a", "t", "function output");
  not_message["payload"]["type"] = "function_call_output";
  Json content_string = codex_message("user", "c", "t", "x");
  content_string["payload"]["content"] = "plain";
  Json content_null = codex_message("user", "d", "t", "x");
  content_null["payload"]["content"] = nullptr;
  // This line and the fractional one have a timestamp that could serve as an id, but an unusable
  // ordinal drops the line instead of falling back to it.
  Json negative = codex_message("user", "", "t", "negative ordinal");
  negative["ordinal"] = -1;
  Json fractional = codex_message("user", "", "t", "fractional ordinal");
  fractional["ordinal"] = 1.5;
  // The kept message comes last, so it also shows that no rejected line ends the reading. Its type
  // _text passes while plain text does not.
  auto r = read({codex_meta("s", repo_), not_message, codex_message("system", "b", "t", "system role"), content_string,
                 content_null, negative, fractional, codex_message("user", "e", "t", "only text type", "text"),
                 codex_message("user", "f", "", "no time"), codex_message("user", "g", "t", "kept", "_text")});
  EXPECT_EQ(notes_summary(r.notes), "me|kept");
}

TEST_F(CodexRollout, InvalidUtf8AtTheEndKeepsWhatCameBefore) {
  auto file = home_.codex() / "broken.jsonl";
  // E2 opens a three-byte UTF-8 sequence, but the file ends after two bytes, inside an unclosed
  // string.
  write_file(file,
             jsonl({codex_meta("s", repo_), codex_message("user", "m1", "t1", "before")}) + "{\"type\":\"\xE2\x82");
  auto r = read_codex_rollout(file);
  EXPECT_EQ(notes_summary(r.notes), "me|before");
  // Lines count from 1: the meta, the message, then the broken one.
  EXPECT_EQ(r.stopped_at_line, 3u);
}

TEST_F(CodexRollout, ListsFilesAtAnyDepthWithoutLooping) {
  write_file(home_.codex() / "top.jsonl", "");
  write_file(home_.codex() / "2025" / "01" / "02" / "r.jsonl", "");
  write_file(home_.codex() / "2025" / "notes.json", "");
  // The link leads back to the root, so a walk that followed it would meet the same files again.
  std::filesystem::create_directory_symlink(home_.codex(), home_.codex() / "2025" / "loop");
  auto files = list_jsonl_files(home_.codex());
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.filename().string());
  // Directory iteration has no fixed order, so the names are sorted; comparing the full list also
  // catches a file listed twice.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"r.jsonl", "top.jsonl"}));
  EXPECT_TRUE(list_jsonl_files(home_.home() / "missing").empty());
}

}  // namespace
}  // namespace korvel
