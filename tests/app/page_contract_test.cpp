// The pages' side of the command contract, web/src/bridge/commands.gen.ts, is
// written from the process's command table: every name, its arguments typed
// from their specs, how it runs and its answer's shape where the declaration
// gives one. A declaration that changes without the pages following shows
// here, and the TypeScript compiler then finds every call that no longer fits.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/commands.h"
#include "base/file.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const fs::path kContract = fs::path(KORVEL_TEST_SOURCE_DIR).parent_path() / "web/src/bridge/commands.gen.ts";

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

std::string ts_type(const ArgSpec& arg) {
  switch (arg.type) {
    case ArgType::kText:
      return "string";
    case ArgType::kFlag:
      return "boolean";
    case ArgType::kNumber:
      return "number";
    case ArgType::kOptionalText:
      return "string | null";
    case ArgType::kOptionalFlag:
      return "boolean | null";
    case ArgType::kOptionalCount:
      return "number | null";
    case ArgType::kOptionalTextList:
      return "string[] | null";
    case ArgType::kStructured: {
      if (arg.variants.empty()) return "unknown";
      std::string names;
      for (const auto& v : arg.variants) names += (names.empty() ? "" : " | ") + quoted(v);
      return names;
    }
  }
  return "unknown";
}

bool optional(ArgType type) {
  return type == ArgType::kOptionalText || type == ArgType::kOptionalFlag || type == ArgType::kOptionalCount ||
         type == ArgType::kOptionalTextList;
}

std::string args_type(const Command& command) {
  if (command.args.empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (size_t i = 0; i < command.args.size(); ++i) {
    const ArgSpec& arg = command.args[i];
    out += (i ? "; " : "") + arg.key + (optional(arg.type) ? "?: " : ": ") + ts_type(arg);
  }
  return out + " }";
}

std::string runs_word(const Command& command) {
  if (command.runs == Runs::kTask) return "task";
  return command.thread == Thread::kOffMain ? "call off the main thread" : "call";
}

// "boolean", "text", "number", a shape of shapes.ts, or "X[]" for a list of X.
std::string answer_shape(const std::string& answer) {
  if (answer == "boolean") return "z.boolean()";
  if (answer == "text") return "z.string()";
  if (answer == "number") return "z.number()";
  if (answer.ends_with("[]")) return "S.listOf(S." + answer.substr(0, answer.size() - 2) + ")";
  return "S." + answer;
}

std::string contract(const CommandTable& table) {
  std::vector<std::shared_ptr<const Command>> commands;
  for (const auto& name : table.names()) commands.push_back(table.find(name));
  std::ostringstream out;
  out << "// The pages' side of the application's commands, written from its command table by the test\n"
         "// PageContract.MatchesTheCommandTable (tests/app/page_contract_test.cpp). Do not edit: after changing\n"
         "// a command's declaration, run `build/tests/test_app --gtest_filter=PageContract.*`, which rewrites\n"
         "// this file, and commit it.\n"
         "import { z } from \"zod\";\n"
         "import * as S from \"./shapes\";\n\n"
         "/** Every command's arguments, as a page sends them; a null optional argument counts as absent. */\n"
         "export interface CommandArgs {\n";
  for (const auto& c : commands) out << "  " << c->name << ": " << args_type(*c) << ";\n";
  out << "}\n\n"
         "/** How the application runs each command: on the call (perhaps off its main thread) or as a task. */\n"
         "export const commandRuns = {\n";
  for (const auto& c : commands) out << "  " << c->name << ": " << quoted(runs_word(*c)) << ",\n";
  out << "} as const;\n\n"
         "/** The shape of a command's answer, where its declaration gives one: the bridge parses it there. */\n"
         "export const answerShapes = {\n";
  for (const auto& c : commands) {
    if (!c->answer.empty()) out << "  " << c->name << ": " << answer_shape(c->answer) << ",\n";
  }
  out << "} satisfies Partial<Record<keyof CommandArgs, z.ZodType>>;\n";
  return out.str();
}

TEST(PageContract, MatchesTheCommandTable) {
  const std::string wanted = contract(command_table());
  auto committed = korvel::read_file(kContract);
  if (committed && *committed == wanted) return;
  std::ofstream(kContract, std::ios::binary) << wanted;
  FAIL() << kContract.string() << " did not match the command table and has been rewritten; review the change "
         << "(npx tsc --noEmit in web/ shows the calls it breaks) and commit it. Its new text:\n"
         << wanted;
}

// The generator itself: each argument type reads as the pages must send it.
TEST(PageContract, ArgumentsAndAnswersReadAsThePagesSendAndParseThem) {
  CommandTable table;
  auto body = [](const CommandArgs&) -> Result<Json> { return Json(nullptr); };
  ASSERT_TRUE(table.add_all({
      {"plain", Runs::kOnCall, {}, body},
      {"every",
       Runs::kTask,
       {{"a", ArgType::kText},
        {"b", ArgType::kFlag},
        {"c", ArgType::kNumber},
        {"d", ArgType::kOptionalText},
        {"e", ArgType::kOptionalFlag},
        {"f", ArgType::kOptionalCount},
        {"g", ArgType::kOptionalTextList},
        {"h", ArgType::kStructured, {"me", "them"}},
        {"i", ArgType::kStructured}},
       body,
       Thread::kMain,
       "Thing[]"},
      {"waits", Runs::kOnCall, {}, body, Thread::kOffMain, "boolean"},
  }));
  const std::string text = contract(table);
  for (const char* line : {
           "  every: { a: string; b: boolean; c: number; d?: string | null; e?: boolean | null; f?: number | null; "
           "g?: string[] | null; h: \"me\" | \"them\"; i: unknown };\n",
           "  plain: Record<string, never>;\n",
           "  every: \"task\",\n",
           "  plain: \"call\",\n",
           "  waits: \"call off the main thread\",\n",
           "  every: S.listOf(S.Thing),\n",
           "  waits: z.boolean(),\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
  EXPECT_EQ(text.find("  plain: S."), std::string::npos) << "an undeclared answer has no shape";
}

}  // namespace
}  // namespace korvel
