// The index's line reader against the agent-notes readers' full parse: for
// every line, well formed or damaged, both read the same working folder,
// session, row and abandon flag.
#include "history/talk_line.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/json_depth.h"
#include "base/text.h"
#include "history/claude_code.h"
#include "history/codex.h"

namespace korvel {
namespace {

// What the agent-notes readers make of a line, by the index's rules.
TalkLine full_parse(std::string_view raw, bool codex) {
  const std::string line = lossy_utf8(raw);
  TalkLine out;
  if (codex) {
    auto rollout = parse_rollout_line(line);
    if (!rollout) return out;
    const Payload& p = rollout->payload;
    if (rollout->type == "session_meta") {
      out.working_folder = p.cwd;
      out.session = p.id;
      const Json::json_pointer other("/subagent/other");
      out.abandon = p.source.is_object() && p.source.contains(other) && p.source.at(other) == "guardian";
    } else if (rollout->type == "turn_context") {
      out.working_folder = p.cwd;
    } else if (rollout->type == "response_item" && p.type == "message" && (p.role == "user" || p.role == "assistant") &&
               !rollout->timestamp.empty()) {
      if (auto text = codex_message_text(p.content)) {
        out.at = rollout->timestamp;
        out.role = p.role;
        out.text = *text;
      }
    }
    return out;
  }
  auto rec = parse_claude_line(line);
  if (!rec) return out;
  out.working_folder = rec->cwd;
  out.session = rec->session_id;
  if ((rec->type == "user" || rec->type == "assistant") && !rec->is_meta && !rec->is_compact_summary &&
      !rec->timestamp.empty() && rec->message) {
    if (auto text = claude_message_text(*rec->message)) {
      out.at = rec->timestamp;
      out.role = rec->type;
      out.text = *text;
    }
  }
  return out;
}

std::string shown(const TalkLine& t) {
  return "folder=" + t.working_folder + " session=" + t.session + " at=" + (t.at ? *t.at : "-") + " role=" + t.role +
         " text=" + t.text + (t.abandon ? " abandon" : "");
}

const std::vector<std::string> kClaudeLines = {
    R"({"type":"user","uuid":"u1","sessionId":"s1","timestamp":"2025-06-01T10:00:00Z","cwd":"/w/a","message":{"role":"user","content":"hello there"}})",
    R"({"type":"assistant","sessionId":"s\u0031","timestamp":"t","cwd":"/w/b","message":{"content":[{"type":"text","text":"line one\nline \"two\""},{"type":"tool_use","id":"x","input":{"a":[1,2.5e3,-0,true,null]}},{"type":"text","text":"caf\u00e9 \ud83d\ude00"}]}})",
    R"({"type":"user","timestamp":"t","cwd":"/w","message":{"content":[{"type":"tool_result","content":"out"},{"type":"text","text":"kept?"}]}})",
    R"({"type":"user","timestamp":"t","cwd":"/w","isMeta":null,"isSidechain":true,"isCompactSummary":false,"message":{"content":"side"}})",
    R"({"type":"user","timestamp":"t","cwd":"/w","isMeta":true,"message":{"content":"meta"}})",
    R"({"type":"user","timestamp":"","cwd":"/w","message":{"content":"no time"}})",
    R"({"type":"summary","cwd":"/w/c","sessionId":"s2"})",
    R"({"type":"user","timestamp":"t","message":null,"cwd":"/w"})",
    R"({"type":"user","timestamp":"t","message":{"content":null}})",
    R"({"type":"user","timestamp":"t","message":{}})",
    R"({"type":"user","timestamp":"t","message":{"content":[]}})",
    R"({"type":"user","timestamp":"t","message":{"content":[{"type":"text"}]}})",
    R"({"type":"user","timestamp":"t","message":{"content":"<command>dropped"}})",
    R"({"type":"user","timestamp":"t","message":{"content":"key: sk-ant-abcdefghijklmnopqrstu1234"}})",
    R"({"type":"user","timestamp":"t","message":{"content":"a","content":"b"}})",
    R"({"type":"user","type":"user","timestamp":"t","message":{"content":"twice"}})",
    R"({"type":"user","timestamp":"t","message":{"content":"x","role":"a","role":"b"}})",
    R"({"type":"user","timestamp":"t","extra":{"k":1,"k":2},"message":{"content":"dup elsewhere"}})",
    R"({"type":"user","timestamp":"t","message":{"content":[{"type":"text","text":"a","text":"b"}]}})",
    R"({"type":"user","timestamp":"t","message":{"content":[{"type":"text","text":null}]}})",
    R"({"type":"user","timestamp":"t","message":{"content":[{"text":"no type"}]}})",
    R"({"type":"user","timestamp":"t","message":{"content":["text"]}})",
    R"({"type":"user","timestamp":"t","message":{"content":7}})",
    R"({"type":"user","timestamp":"t","message":{"content":{"*":1}}})",
    R"({"type":"user","timestamp":"t","message":[{"content":"x"}]})",
    R"({"type":"user","timestamp":null,"message":{"content":"x"}})",
    R"({"type":"user","uuid":5,"timestamp":"t","message":{"content":"x"}})",
    R"({"type":"user","timestamp":"t","isMeta":"yes","message":{"content":"x"}})",
    R"({"type":7,"timestamp":"t","message":{"content":"x"}})",
    R"({"timestamp":"t","message":{"content":"x"}})",
    R"({"\u0074ype":"user","timestamp":"t","cwd":"/w","message":{"content":"escaped key"}})",
    R"({"type":"user","timestamp":"t","n":1e999,"message":{"content":"overflow"}})",
    R"({"type":"user","timestamp":"t","n":-1e-999,"message":{"content":"underflow"}})",
    R"({"type":"user","timestamp":"t","n":123456789012345678901234567890,"message":{"content":"big"}})",
    R"({"type":"user","timestamp":"t","n":01,"message":{"content":"x"}})",
    R"({"type":"user","timestamp":"t","message":{"content":"lone \udc00"}})",
    R"({"type":"user","timestamp":"t","message":{"content":"half \ud800 x"}})",
    R"({"type":"user","timestamp":"t","message":{"content":"bad \x escape"}})",
    "{\"type\":\"user\",\"timestamp\":\"t\",\"message\":{\"content\":\"tab\there\"}}",
    "\xEF\xBB\xBF{\"type\":\"user\",\"timestamp\":\"t\",\"cwd\":\"/w\",\"message\":{\"content\":\"after a mark\"}}",
    "{\"type\":\"user\",\"timestamp\":\"t\",\"cwd\":\"/w/\xff\xfe\",\"message\":{\"content\":\"bad \xc3 bytes\"}}",
    " \t{\"type\":\"user\",\"timestamp\":\"t\",\"message\":{\"content\":\"spaced\"}} \r\n",
    R"({"type":"user","timestamp":"t","message":{"content":"x"}} trailing)",
    R"({"type":"user","timestamp":"t","message":{"content":"x"},})",
    R"([{"type":"user"}])",
    R"("just text")",
    "",
};

const std::vector<std::string> kCodexLines = {
    R"({"timestamp":"t0","type":"session_meta","payload":{"id":"c1","cwd":"/w/a","source":"cli"}})",
    R"({"type":"session_meta","payload":{"id":"c2","cwd":"/w","source":{"subagent":{"other":"guardian"}}}})",
    R"({"type":"session_meta","payload":{"id":"c3","source":{"subagent":{"other":"reviewer"}}}})",
    R"({"type":"session_meta","payload":{"source":{"subagent":{"other":"guardian","other":"x"}}}})",
    R"({"type":"session_meta","payload":{"source":{"subagent":{"other":"x"},"subagent":{"other":"guardian"}}}})",
    R"({"type":"session_meta","payload":{"source":{"subagent":["guardian"]}}})",
    R"({"type":"session_meta","payload":{"source":{"subagent":{"other":"gu\u0061rdian"}}}})",
    R"({"type":"turn_context","payload":{"cwd":"/w/b","model":"m"}})",
    R"({"timestamp":"t1","type":"response_item","ordinal":3,"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"do it\n## My request for Codex:\nplease"}]}})",
    R"({"timestamp":"t1","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"done"},{"type":"_text","text":"short"},{"type":"image","url":"u"}]}})",
    R"({"timestamp":"t1","type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"no"}]}})",
    R"({"timestamp":"","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"no time"}]}})",
    R"({"timestamp":"t1","type":"response_item","payload":{"type":"reasoning","role":"user","content":[{"type":"input_text","text":"x"}]}})",
    R"({"timestamp":"t1","type":"response_item","payload":{"type":"message","role":"user","content":null}})",
    R"({"timestamp":"t1","type":"response_item","payload":{"type":"message","role":"user"}})",
    R"({"timestamp":"t1","type":"response_item","payload":null})",
    R"({"timestamp":"t1","type":"response_item","ordinal":-1,"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"neg"}]}})",
    R"({"timestamp":"t1","type":"response_item","ordinal":1.0,"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"frac"}]}})",
    R"({"timestamp":"t1","type":"response_item","ordinal":18446744073709551615,"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"max"}]}})",
    R"({"timestamp":"t1","type":"response_item","ordinal":18446744073709551616,"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"past max"}]}})",
    R"({"timestamp":"t1","type":"response_item","ordinal":null,"payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"null ordinal"}]}})",
    R"({"timestamp":"t1","type":"response_item","payload":{"type":"message","role":"user","role":"user","content":[]}})",
    R"({"timestamp":"t1","type":"event_msg","payload":{"type":"x","content":"not blocks"}})",
    R"({"timestamp":"t1","type":"event_msg","payload":{"type":"x","x":1,"x":2}})",
    R"({"type":"turn_context","payload":{"cwd":"/w","source":{"a":1e400}}})",
};

TEST(TalkLine, ReadsEveryLineAsTheFullParseDoes) {
  for (const auto& line : kClaudeLines)
    EXPECT_EQ(shown(parse_talk_line(line, false)), shown(full_parse(line, false))) << line;
  for (const auto& line : kCodexLines)
    EXPECT_EQ(shown(parse_talk_line(line, true)), shown(full_parse(line, true))) << line;
}

// Every line above cut short, and with one byte changed at random, many
// times over: whatever the damage, both readers agree.
TEST(TalkLine, DamagedLinesAreReadAsTheFullParseReadsThem) {
  std::mt19937 rng(1234);
  const std::string bytes = "{}[]\",:\\ u0123456789abcdeftrunl-+.eE\xc3\xa9\xff\x01";
  size_t readable = 0;
  for (int round = 0; round < 40; ++round) {
    for (bool codex : {false, true}) {
      for (const auto& source : codex ? kCodexLines : kClaudeLines) {
        std::string line = source;
        if (line.empty()) continue;
        if (round % 4 == 0) {
          line.resize(rng() % line.size());
        } else {
          for (int n = 0; n <= round % 3; ++n) line[rng() % line.size()] = bytes[rng() % bytes.size()];
        }
        const TalkLine fast = parse_talk_line(line, codex);
        ASSERT_EQ(shown(fast), shown(full_parse(line, codex))) << (codex ? "codex: " : "claude: ") << line;
        if (fast.at) ++readable;
      }
    }
  }
  EXPECT_GT(readable, 40u);  // the damage leaves enough lines whole to compare rows
}

TEST(TalkLine, NestingPastTheLimitMakesTheLineUnreadable) {
  auto nested = [](int depth) {
    return R"({"type":"user","timestamp":"t","cwd":"/w","x":)" + std::string(depth, '[') + std::string(depth, ']') +
           R"(,"message":{"content":"deep"}})";
  };
  EXPECT_EQ(parse_talk_line(nested(kMaxJsonDepth - 1), false).text, "deep");
  EXPECT_EQ(shown(parse_talk_line(nested(kMaxJsonDepth), false)), shown(TalkLine{}));
  EXPECT_EQ(shown(parse_talk_line(nested(200000), false)), shown(TalkLine{}));
}

}  // namespace
}  // namespace korvel
