// The pages' side of the command contract, web/src/bridge/commands.gen.ts, is
// written from the process's command table by the build target page_contract:
// every name, its arguments typed from their specs, how it runs and its
// answer's shape where the declaration gives one. A declaration that changes
// without the file being written again shows here (the test only reads it), and
// the TypeScript compiler then finds every call that no longer fits.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/desktop_part/commands.h"
#include "contract/page_contract.h"
#include "contract/recorded_answers.h"
#include "base/file.h"
#include "base/page_events.h"
#include "config/app_config.h"

namespace korvel {
namespace {

namespace fs = std::filesystem;

const fs::path kContract = fs::path(KORVEL_TEST_SOURCE_DIR).parent_path() / "web/src/bridge/commands.gen.ts";
const fs::path kAnswers = fs::path(KORVEL_TEST_SOURCE_DIR).parent_path() / "web/src/test/recordedAnswers.ts";

TEST(PageContract, MatchesTheCommandTable) {
  const std::string wanted = page_contract(command_table());
  auto committed = korvel::read_file(kContract);
  ASSERT_TRUE(committed) << kContract.string() << ": " << committed.error().message;
  EXPECT_TRUE(*committed == wanted) << kContract.string() << " does not match the command table: build the target "
                                    << "page_contract (cmake --build build --target page_contract), which rewrites "
                                    << "it, review the change (npx tsc --noEmit -p web shows the calls it breaks) "
                                    << "and commit it.";
}

// The answers the pages' shapes are held against are the commands' own, run
// over the recording's store: a field renamed in a command's writer shows here
// until the file is recorded again, and then in the pages' test
// (web/src/bridge/answers.test.ts), which parses each with its declared shape.
TEST(PageContract, RecordedAnswersAreTheCommandsOwn) {
  auto wanted = recorded_answers();
  ASSERT_TRUE(wanted) << wanted.error().message;
  auto committed = korvel::read_file(kAnswers);
  ASSERT_TRUE(committed) << kAnswers.string() << ": " << committed.error().message;
  EXPECT_TRUE(*committed == *wanted) << kAnswers.string() << " does not hold the commands' answers: build the target "
                                     << "page_contract (cmake --build build --target page_contract), which records "
                                     << "them again, run the pages' tests (npx vitest run in web/) and commit it.";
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
  const std::string text = page_contract(table);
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

// The events and the shell's operations are listed from their one declaration
// each, as constants whose elements are the names' types.
TEST(PageContract, EventsAndShellOperationsAreListedFromTheirDeclarations) {
  const std::string text = page_contract(CommandTable());
  std::string events = "export const pageEvents = [\n";
  for (auto name : kPageEvents) events += "  \"" + std::string(name) + "\",\n";
  std::string operations = "export const shellOperations = [\n";
  for (auto name : kShellOperations) operations += "  \"" + std::string(name) + "\",\n";
  for (const std::string& part :
       {events + "] as const;\nexport type PageEvent = (typeof pageEvents)[number];\n",
        operations + "] as const;\nexport type ShellOperation = (typeof shellOperations)[number];\n"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\nin:\n" << text;
  }
  EXPECT_NE(text.find("  \"timeline-forgotten\",\n"), std::string::npos);
  EXPECT_NE(text.find("  \"field.speaking\",\n"), std::string::npos);
  // Each payload and answer with its declared shape, and the shortcut's default.
  for (const char* line : {
           "export const eventPayloads = {\n  \"panel\": z.string(),\n  \"index\": S.listOf(S.ImportJob),\n",
           "  \"field-shortcut\": S.ShortcutState,\n  \"field-hush\": z.null(),\n",
           "} satisfies Record<PageEvent, z.ZodType>;\n",
           "  \"updater.check\": S.UpdateCheck,\n",
           "} satisfies Record<ShellOperation, z.ZodType>;\n",
           "export const defaultShortcut = \"Alt+Space\";\n",
       }) {
    EXPECT_NE(text.find(line), std::string::npos) << line << "\nin:\n" << text;
  }
}

}  // namespace
}  // namespace korvel
