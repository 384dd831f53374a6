// The MCP line protocol: byte-exact answers, lines that get none, and the
// server as a process on an empty data folder.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/file.h"
#include "base/process.h"
#include "local/embedding.h"
#include "local/store.h"
#include "mcp/dispatcher.h"
#include "mcp/server.h"
#include "mcp/tools.h"
#include "support/temp_dir.h"
#include "support/binaries.h"

namespace korvel {
namespace {

using testing::kKorvel;

// The answer to `line` over the read-only store the mcp mode uses.
std::string answer_of(std::string_view line) {
  return mcp_answer_line(StoreAccess(StoreMode::kReadOnly, std::make_shared<EmbeddingModel>()), line)
      .value_or("<none>");
}

TEST(McpServer, AnswersAreByteExact) {
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  struct Case {
    std::string line, answer;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":null,"method":"ping"})", R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":"a","method":"ping","id":"b"})", R"({"id":"b","jsonrpc":"2.0","result":{}})"},
      {R"({"id":1.50,"method":"ping"})", R"({"id":1.5,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":[1,{"b":2,"a":1}],"method":"ping"})", R"({"id":[1,{"a":1,"b":2}],"jsonrpc":"2.0","result":{}})"},
      {R"(  {"id":7,"method":"ping"}  )", R"({"id":7,"jsonrpc":"2.0","result":{}})"},
      {R"({"id":2,"method":"resources/list"})",
       R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":2,"jsonrpc":"2.0"})"},
      {R"({"id":3})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {R"({"id":3,"method":5})", R"({"error":{"code":-32601,"message":"Method not found: "},"id":3,"jsonrpc":"2.0"})"},
      {"plain words", parse_error},
      {R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})", parse_error},
      {R"({"id":1,"method":"ping")", parse_error},
      {std::string(10000, '[') + std::string(10000, ']'), parse_error},
      // a byte-order mark is no JSON white space, though the reader passes over one
      {"\xEF\xBB\xBF{\"id\":1,\"method\":\"ping\"}", parse_error},
      {"\xEF\xBB\xBF", parse_error},
      // a NUL byte is no end of the text, and what follows it is read
      {std::string("{\"id\":1,\"method\":\"ping\"}\0{\"id\":2}", 33), parse_error},
  };
  for (const auto& c : cases) EXPECT_EQ(answer_of(c.line), c.answer) << c.line.substr(0, 80);
}

TEST(McpServer, LinesThatGetNoAnswer) {
  for (std::string line :
       {"", "   ", "\t", "\xC2\xA0\xE3\x80\x80", R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "[1,2]",
        "\"text\"", "42", "{}"}) {
    EXPECT_EQ(answer_of(line), "<none>") << line;
  }
}

TEST(McpServer, InitializeIsFixedWhateverTheClientAsks) {
  const std::string expected =
      R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"instructions":"Korvel's read-only view )"
      R"(of this person's own work on this computer: the folders they added, their git history, their Claude )"
      R"(Code and Codex sessions, their calls and their tasks.","protocolVersion":"2025-06-18","serverInfo":)"
      R"({"name":"korvel","version":"0.1.5"}}})";
  EXPECT_EQ(answer_of(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})"), expected);
  EXPECT_EQ(answer_of(R"({"id":1,"method":"initialize"})"), expected);
}

TEST(McpTools, CatalogueIsExactAndStable) {
  const auto tools = mcp_tools();
  ASSERT_EQ(tools.size(), 9u);
  const std::vector<std::string> names = {"search", "grep",  "sessions", "read_file",  "timeline",
                                          "tasks",  "calls", "call",     "where_was_i"};
  const std::vector<size_t> lengths = {242, 166, 259, 170, 306, 267, 134, 163, 276};
  for (size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i];
    EXPECT_EQ(t["name"], names[i]);
    EXPECT_EQ(t["description"].get<std::string>().size(), lengths[i]) << names[i];
    EXPECT_EQ(t["annotations"].dump(), R"({"openWorldHint":false,"readOnlyHint":true})");
    EXPECT_EQ(t["inputSchema"]["type"], "object");
    if (t["inputSchema"]["properties"].contains("project")) {
      EXPECT_EQ(t["inputSchema"]["properties"]["project"]["description"].get<std::string>().size(), 63u);
    }
  }
  EXPECT_EQ(tools[6]["inputSchema"].dump(), R"({"properties":{},"required":[],"type":"object"})");
  EXPECT_EQ(tools[4]["inputSchema"]["properties"]["kinds"]["items"].dump(), R"({"type":"string"})");
  EXPECT_EQ(tools[3]["inputSchema"]["required"].dump(), R"(["path"])");
  EXPECT_EQ(answer_of(R"({"id":1,"method":"tools/list"})"), answer_of(R"({"id":1,"method":"tools/list"})"));
  EXPECT_EQ(answer_of(R"({"id":1,"method":"tools/list"})")
                .find(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"annotations")"),
            0u);
}

// The catalogue is what clients have cached and compared: the answer to
// tools/list stays byte for byte the recorded one.
TEST(McpTools, ListAnswerIsTheRecordedOne) {
  auto recorded = read_file(std::string(KORVEL_TEST_SOURCE_DIR) + "/mcp/tools_list.json");
  ASSERT_TRUE(recorded) << recorded.error().message;
  EXPECT_EQ(answer_of(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})") + "\n", *recorded);
}

// A tool's schema requires, and its decoder insists on, the arguments the
// command table requires, whatever their type; an optional one left out reads
// as absent.
TEST(McpTools, RequiredArgumentsAreTheCommandTablesOwn) {
  const McpTool tool{"every",
                     "",
                     {{"a", ArgType::kText, ""},
                      {"b", ArgType::kFlag, ""},
                      {"c", ArgType::kNumber, ""},
                      {"d", ArgType::kOptionalText, ""},
                      {"e", ArgType::kOptionalFlag, ""},
                      {"f", ArgType::kOptionalCount, ""},
                      {"g", ArgType::kOptionalTextList, ""},
                      {"h", ArgType::kStructured, ""}},
                     nullptr};
  EXPECT_EQ(mcp_tool_json(tool)["inputSchema"]["required"].dump(), R"(["a","b","c","h"])");
  const Json required = {{"a", "x"}, {"b", true}, {"c", 1.5}, {"h", Json::array({1})}};
  auto args = decode_tool_args(tool, required);
  ASSERT_TRUE(args) << args.error().message;
  EXPECT_EQ(args->optional_flag("e"), std::nullopt);
  EXPECT_EQ(args->optional_count("f"), std::nullopt);
  for (const char* key : {"a", "b", "c", "h"}) {
    Json missing = required;
    missing.erase(key);
    auto refused = decode_tool_args(tool, missing);
    ASSERT_FALSE(refused) << key;
    EXPECT_EQ(refused.error().message, std::string(key) + " is required");
  }
}

// The server as another AI tool starts it, on a data folder with nothing in
// it: every line is answered in order, a tool call answers the store sentence
// without creating any file, and the end of input ends it with status 0.
TEST(McpProcess, ServesAnEmptyDataFolderWithoutWritingIt) {
  testing::TempDir dir;
  const auto data = dir.path() / "data";
  const std::string input =
      "{\"id\":1,\"method\":\"ping\"}\r\n"
      "\n"
      "{\"method\":\"notifications/initialized\"}\n"
      "{\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"calls\"}}\n"
      "{\"id\":3,\"method\":\"tools/call\"}\n"
      "{\"id\":4,\"method\":\"ping\"}";  // the last line has no line end
  auto out =
      run_process({kKorvel, "mcp"},
                  {.input = input, .deadline = std::chrono::seconds(60), .env = {{"KORVEL_DATA", data.string()}}});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->err, "");
  const std::string sentence = "Korvel's data in " + data.string() + " could not be read: ";
  std::vector<std::string> lines;
  for (size_t at = 0, next; at < out->out.size(); at = next + 1) {
    next = out->out.find('\n', at);
    ASSERT_NE(next, std::string::npos) << "every answer ends with a line feed";
    lines.push_back(out->out.substr(at, next - at));
  }
  ASSERT_EQ(lines.size(), 4u) << out->out;
  EXPECT_EQ(lines[0], R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_NE(lines[1].find(R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":")" + sentence), std::string::npos)
      << lines[1];
  EXPECT_NE(lines[1].find(R"("isError":true)"), std::string::npos);
  EXPECT_NE(lines[2].find(sentence), std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], R"({"id":4,"jsonrpc":"2.0","result":{}})");
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(std::filesystem::is_empty(data)) << "the modes never create the store";
}

TEST(McpProcess, StopsAtEndOfInputOrAtALineThatIsNotUtf8) {
  testing::TempDir dir;
  for (const std::string& input :
       {std::string(), std::string("{\"id\":1,\"method\":\"ping\"}\n\xff\xfe\n{\"id\":2,\"method\":\"ping\"}\n")}) {
    auto out = run_process(
        {kKorvel, "mcp", "ignored"},
        {.input = input, .deadline = std::chrono::seconds(60), .env = {{"KORVEL_DATA", dir.path().string()}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->out, input.empty() ? "" : "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{}}\n");
  }
}

// A message past the cap is answered as one that does not parse, however
// well formed, and the server goes on; one at the cap is served. A line too
// long that is not UTF-8 ends the server like any other such line, even when
// the bad byte comes long after the cap.
TEST(McpProcess, AMessagePastTheCapIsAParseErrorAndServingGoesOn) {
  testing::TempDir dir;
  // A ping of `bytes` bytes (give or take a padding unit), padded by a
  // member nobody reads.
  auto ping = [](int id, size_t bytes, std::string_view unit = "x") {
    std::string out = "{\"id\":" + std::to_string(id) + ",\"method\":\"ping\",\"pad\":\"";
    out.reserve(bytes);
    while (out.size() + unit.size() + 2 <= bytes) out += unit;
    return out + "\"}";
  };
  const std::string parse_error = R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})";
  auto pong = [](int id) { return "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}\n"; };
  struct Case {
    std::string input, output;
  } cases[] = {
      {ping(1, 100) + "\n" + ping(2, kMaxMcpMessageBytes + 1) + "\r\n" + ping(3, kMaxMcpMessageBytes) + "\r\n" +
           // characters cut between two reads are whole once their rest is read
           ping(4, kMaxMcpMessageBytes + 3'000'000, "\xE2\x82\xAC") + "\n" + ping(5, 100) + "\n" +
           // the last line, with no line end, past the cap by far
           ping(6, kMaxMcpMessageBytes + 3'000'000),
       pong(1) + parse_error + "\n" + pong(3) + parse_error + "\n" + pong(5) + parse_error + "\n"},
      {ping(1, 100) + "\n" + ping(2, kMaxMcpMessageBytes + 3'000'000) + "\xFF\n" + ping(3, 100) + "\n", pong(1)},
  };
  for (const auto& c : cases) {
    auto out = run_process(
        {kKorvel, "mcp"},
        {.input = c.input, .deadline = std::chrono::seconds(300), .env = {{"KORVEL_DATA", dir.path().string()}}});
    ASSERT_TRUE(out);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->out, c.output) << c.input.size();
  }
}

}  // namespace
}  // namespace korvel
