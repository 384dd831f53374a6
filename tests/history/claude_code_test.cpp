#include "history/claude_code.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "history/agent_fixtures.h"

namespace korvel {
namespace {

using testing::AgentHome;
using testing::claude_line;
using testing::jsonl;
using testing::notes_summary;
using testing::write_file;

std::vector<std::string> lines_of(const std::string& content) {
  testing::TempDir dir;
  write_file(dir / "f", content);
  auto file = LineFile::open(dir / "f");
  std::vector<std::string> lines;
  std::string line;
  for (;;) {
    LineRead r = read_text_line(*file, line);
    if (r == LineRead::kEnd) break;
    lines.push_back(r == LineRead::kError ? "<error>" : line);
    if (r == LineRead::kError) break;
  }
  return lines;
}

TEST(ReadTextLine, SplitsLinesAsTranscriptsNeed) {
  EXPECT_EQ(lines_of("a\r\nb\n"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(lines_of("a\nlast\r"), (std::vector<std::string>{"a", "last\r"}));
  EXPECT_EQ(lines_of("a\r\r\n"), (std::vector<std::string>{"a\r"}));
  EXPECT_EQ(lines_of("\n\n"), (std::vector<std::string>{"", ""}));
  EXPECT_EQ(lines_of("ok\nbad\xff\nnever\n"), (std::vector<std::string>{"ok", "<error>"}));
  // A line far longer than the buffer, with a multi-byte character across
  // the buffer's edge, is read whole.
  std::string longline = std::string(8191, 'x') + "\u00e9" + std::string(20000, 'y');
  EXPECT_EQ(lines_of(longline + "\nz"), (std::vector<std::string>{longline, "z"}));
}

// A session folder under the fixture's Claude Code root.
class ClaudeTranscript : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& content, const std::string& name = "s.jsonl") {
    auto file = home_.claude() / "-work-proj" / name;
    write_file(file, content);
    return file;
  }

  AgentHome home_;
  std::string repo_ = home_.folder("alpha", true).string();
  std::string sub_ = home_.folder("alpha/src/deep").string();
  std::string other_ = home_.folder("beta").string();
};

TEST_F(ClaudeTranscript, KeepsUserNotesAndOnlyTheLastAnswerAtTheEnd) {
  Json text_blocks = Json::array({{{"type", "text"}, {"text", "first answer"}}});
  auto file = write(jsonl({
      claude_line("user", "u1", "2025-01-02T00:00:00Z", sub_, "fix the bug"),
      claude_line("assistant", "a1", "2025-01-02T00:00:01Z", sub_, text_blocks),
      claude_line("assistant", "a2", "2025-01-02T00:00:09Z", sub_,
                  Json::array({{{"type", "text"}, {"text", "done"}}, {{"type", "text"}, {"text", " really "}}})),
      claude_line("assistant", "a3", "2025-01-02T00:00:10Z", sub_,
                  Json::array({{{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}}})),
      claude_line("user", "u2", "2025-01-02T00:00:05Z", sub_, "thanks"),
  }));
  auto read = read_claude_transcript(file);
  EXPECT_EQ(read.outcome, TranscriptOutcome::kRead);
  EXPECT_EQ(notes_summary(read.notes), "me|fix the bug, me|thanks, them|done\nreally");
  const Event& first = read.notes[0];
  EXPECT_EQ(first.id, "claude:s1:u1");
  EXPECT_EQ(first.ts, "2025-01-02T00:00:00Z");
  EXPECT_EQ(first.project, "alpha");  // the repository root's name, not "deep"
  EXPECT_EQ(first.session_id, "s1");
  EXPECT_EQ(first.source.kind, SourceKind::kAgent);
  EXPECT_EQ(first.source.title, "Claude Code");
  EXPECT_EQ(first.source.ref, file.string() + "#u1");
  EXPECT_EQ(first.kind, EventKind::kNote);
  EXPECT_TRUE(first.entities.empty());
}

TEST_F(ClaudeTranscript, ProjectComesFromTheWorkingFolders) {
  auto file = write(jsonl({
      claude_line("user", "u0", "t0", "", "before any folder"),
      claude_line("user", "u1", "t1", other_, "in beta"),
      claude_line("user", "u2", "t2", repo_, "in alpha"),
      claude_line("user", "u3", "t3", "", "still alpha"),
  }));
  auto read = read_claude_transcript(file);
  std::vector<std::string> projects;
  for (const auto& n : read.notes) projects.push_back(n.project.value_or("-"));
  EXPECT_EQ(projects, (std::vector<std::string>{"beta", "beta", "alpha", "alpha"}));
}

TEST_F(ClaudeTranscript, LinesThatGiveNoNote) {
  Json meta = claude_line("user", "m", "t", other_, "meta text");
  meta["isMeta"] = true;
  Json side = claude_line("user", "s", "t", other_, "side text");
  side["isSidechain"] = true;
  Json summary = claude_line("user", "c", "t", other_, "summary");
  summary["isCompactSummary"] = true;
  Json no_ts = claude_line("user", "n", "", other_, "no time");
  Json tool_result = claude_line(
      "user", "r", "t", repo_,
      Json::array({{{"type", "tool_result"}, {"content", "out"}}, {{"type", "text"}, {"text", "with text"}}}));
  Json tag = claude_line("user", "g", "t", repo_, "  <local-command-stdout>x</local-command-stdout>");
  Json number_content = claude_line("user", "x", "t", other_, 42);
  Json null_meta = claude_line("user", "k", "t", repo_, "kept");
  null_meta["isMeta"] = nullptr;
  Json system = claude_line("system", "y", "t", repo_, "system text");
  auto read = read_claude_transcript(
      write(jsonl({meta, side, summary, no_ts, tool_result, tag, number_content, null_meta, system})));
  EXPECT_EQ(notes_summary(read.notes), "me|kept");
  // The skipped and unreadable lines (all in beta) did not set the project.
  EXPECT_EQ(read.notes[0].project, "alpha");
}

TEST_F(ClaudeTranscript, SkippedLinesDoNotSetTheFirstProject) {
  Json side = claude_line("user", "s", "t", other_, "side");
  side["isSidechain"] = true;
  Json no_ts = claude_line("user", "n", "", other_, "no time");
  Json bad = claude_line("user", "b", "t", other_, 42);
  Json folder_only = {{"type", "progress"}, {"timestamp", "t"}, {"cwd", repo_}};
  auto read =
      read_claude_transcript(write(jsonl({side, no_ts, bad, claude_line("user", "u", "t", "", "hi"), folder_only})));
  EXPECT_EQ(notes_summary(read.notes), "me|hi");
  EXPECT_EQ(read.notes[0].project, "alpha");
}

TEST_F(ClaudeTranscript, WithoutWorkingFolderGivesNothingAndSaysWhy) {
  auto no_folder = read_claude_transcript(write(jsonl({claude_line("user", "u", "t", "", "hello")}), "a.jsonl"));
  EXPECT_TRUE(no_folder.notes.empty());
  EXPECT_EQ(no_folder.outcome, TranscriptOutcome::kNoWorkingFolder);

  Json side = claude_line("user", "s", "t", repo_, "sub-agent work");
  side["isSidechain"] = true;
  auto sub_agent = read_claude_transcript(write(jsonl({side, side}), "agent-1.jsonl"));
  EXPECT_TRUE(sub_agent.notes.empty());
  EXPECT_EQ(sub_agent.outcome, TranscriptOutcome::kSubAgent);

  EXPECT_EQ(read_claude_transcript(write("", "empty.jsonl")).outcome, TranscriptOutcome::kEmpty);
  auto missing = read_claude_transcript(home_.claude() / "nowhere.jsonl");
  EXPECT_EQ(missing.outcome, TranscriptOutcome::kCannotOpen);
  EXPECT_NE(missing.detail.find("nowhere.jsonl"), std::string::npos);
}

TEST_F(ClaudeTranscript, MissingSessionIdLeavesAnEmptyPart) {
  Json line = claude_line("user", "u9", "t", repo_, "hi");
  line.erase("sessionId");
  auto read = read_claude_transcript(write(jsonl({line})));
  ASSERT_EQ(read.notes.size(), 1u);
  EXPECT_EQ(read.notes[0].id, "claude::u9");
  EXPECT_EQ(read.notes[0].session_id, "");
}

TEST_F(ClaudeTranscript, InvalidUtf8EndsTheFileKeepingEarlierNotes) {
  std::string content =
      jsonl({claude_line("user", "u1", "t1", repo_, "before"), claude_line("assistant", "a1", "t2", repo_, "answer")}) +
      "{\"type\":\"user\",\"text\":\"\xC3\"}\n" + jsonl({claude_line("user", "u2", "t3", repo_, "after")});
  auto read = read_claude_transcript(write(content));
  EXPECT_EQ(notes_summary(read.notes), "me|before, them|answer");
  EXPECT_EQ(read.stopped_at_line, 3u);
}

TEST_F(ClaudeTranscript, UnfinishedLastLineIsSkippedAndFlagged) {
  std::string whole = dump_json(claude_line("user", "u2", "t2", repo_, "half written"));
  std::string content = jsonl({claude_line("user", "u1", "t1", repo_, "complete")}) + whole.substr(0, 30);
  auto read = read_claude_transcript(write(content));
  EXPECT_EQ(notes_summary(read.notes), "me|complete");
  EXPECT_TRUE(read.unfinished_last_line);
  EXPECT_EQ(read.outcome, TranscriptOutcome::kRead);
}

TEST_F(ClaudeTranscript, CrLfLinesAndLargeUnreadMembers) {
  Json line = claude_line("user", "u1", "t1", repo_, "windows line");
  line["toolUseResult"] = {{"stdout", std::string(200000, 'o')}, {"dup", 1}};
  std::string content = dump_json(line) + "\r\n";
  // Duplicate keys are only an error when the reader looks at that key.
  content +=
      R"({"type":"user","extra":1,"extra":2,"uuid":"u2","sessionId":"s1","timestamp":"t2","message":{"content":"dup unknown"}})"
      "\n";
  content +=
      R"({"type":"user","uuid":"u3","uuid":"u4","sessionId":"s1","timestamp":"t3","message":{"content":"dup known"}})"
      "\n";
  auto read = read_claude_transcript(write(content));
  EXPECT_EQ(notes_summary(read.notes), "me|windows line, me|dup unknown");
}

// Claude Code writes objects and arrays the reader skips (usage figures,
// tool inputs) before the members it reads: they hide none of them.
TEST_F(ClaudeTranscript, SkippedObjectsAndArraysHideNoMemberAfterThem) {
  std::string content =
      R"({"toolUseResult":{"stdout":"x","files":["a","b"]},"cwd":")" + repo_ +
      R"(","sessionId":"s1","message":{"role":"user","usage":{"input":1},"content":"first"},"type":"user","uuid":"u1","timestamp":"t1"})"
      "\n";
  content +=
      R"({"parentUuid":"u1","message":{"content":[{"type":"tool_use","input":{"cmd":["ls"]}},{"type":"text","text":"second"}],"stop":[1]},"type":"assistant","uuid":"u2","sessionId":"s1","timestamp":"t2"})"
      "\n";
  auto read = read_claude_transcript(write(content));
  EXPECT_EQ(notes_summary(read.notes), "me|first, them|second");
}

TEST_F(ClaudeTranscript, ListsFilesOneFolderBelowTheRootOnly) {
  write_file(home_.claude() / "p1" / "a.jsonl", "");
  write_file(home_.claude() / "p1" / "b.JSONL", "");
  write_file(home_.claude() / "p1" / ".jsonl", "");
  write_file(home_.claude() / "p1" / "notes.txt", "");
  write_file(home_.claude() / "p2" / "c.jsonl", "");
  write_file(home_.claude() / "top.jsonl", "");
  write_file(home_.claude() / "p2" / "sess" / "subagents" / "agent-1.jsonl", "");
  auto names = [](std::vector<std::filesystem::path> files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.lexically_relative(f.parent_path().parent_path()).string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(list_claude_transcripts(home_.claude())), (std::vector<std::string>{"p1/a.jsonl", "p2/c.jsonl"}));
  EXPECT_EQ(names(unlisted_claude_files(home_.claude())),
            (std::vector<std::string>{"projects/top.jsonl", "subagents/agent-1.jsonl"}));
  EXPECT_TRUE(list_claude_transcripts(home_.home() / "missing").empty());
}

}  // namespace
}  // namespace korvel
