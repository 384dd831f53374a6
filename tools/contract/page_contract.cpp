#include "contract/page_contract.h"

#include <memory>
#include <sstream>
#include <vector>

#include "base/page_events.h"
#include "config/app_config.h"

namespace korvel {
namespace {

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

std::string args_type(const Command& command) {
  if (command.args.empty()) return "Record<string, never>";
  std::string out = "{ ";
  for (size_t i = 0; i < command.args.size(); ++i) {
    const ArgSpec& arg = command.args[i];
    out += (i ? "; " : "") + arg.key + (is_optional(arg.type) ? "?: " : ": ") + ts_type(arg);
  }
  return out + " }";
}

std::string runs_word(const Command& command) {
  if (command.runs == Runs::kTask) return "task";
  return command.thread == Thread::kOffMain ? "call off the main thread" : "call";
}

// A TypeScript list of `names`, as a constant whose elements are its type.
template <typename Names>
std::string name_list(const Names& names) {
  std::string out = "[\n";
  for (const auto& name : names) out += "  " + quoted(std::string(name)) + ",\n";
  return out + "] as const";
}

// "boolean", "text", "number", "null", a shape of shapes.ts, or "X[]" for a
// list of X.
std::string answer_shape(std::string_view answer) {
  if (answer == "null") return "z.null()";
  if (answer == "boolean") return "z.boolean()";
  if (answer == "text") return "z.string()";
  if (answer == "number") return "z.number()";
  if (answer.ends_with("[]")) return "S.listOf(S." + std::string(answer.substr(0, answer.size() - 2)) + ")";
  return "S." + std::string(answer);
}

// A TypeScript object from each declaration's name (quoted) to its shape.
template <typename Declared, typename Shape>
std::string shape_map(const Declared& declared, Shape shape_of) {
  std::string out = "{\n";
  for (const auto& d : declared) out += "  " + quoted(std::string(d.name)) + ": " + answer_shape(shape_of(d)) + ",\n";
  return out + "}";
}

}  // namespace

std::string page_contract(const CommandTable& table) {
  std::vector<std::shared_ptr<const Command>> commands;
  for (const auto& name : table.names()) commands.push_back(table.find(name));
  std::ostringstream out;
  out << "// The pages' side of the application's commands, written from its command table by the build\n"
         "// target page_contract (tools/contract/write_page_contract.cpp). Do not edit: after changing a command's\n"
         "// declaration, run `cmake --build build --target page_contract`, which rewrites this file, and\n"
         "// commit it.\n"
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
  out << "} satisfies Partial<Record<keyof CommandArgs, z.ZodType>>;\n\n"
         "/** Every event the application sends to the pages (src/base/page_events.h says what each carries). */\n"
         "export const pageEvents = "
      << name_list(kPageEvents)
      << ";\n"
         "export type PageEvent = (typeof pageEvents)[number];\n\n"
         "/** The shape of each event's payload: listenEvent parses it there. */\n"
         "export const eventPayloads = "
      << shape_map(kPageEvents, [](const PageEvent& e) { return e.payload; })
      << " satisfies Record<PageEvent, z.ZodType>;\n\n"
         "/** Every operation of the shell itself that a page may call (src/config/app_config.h). */\n"
         "export const shellOperations = "
      << name_list(kShellOperations)
      << ";\n"
         "export type ShellOperation = (typeof shellOperations)[number];\n\n"
         "/** The shape of each shell operation's answer: shellOp parses it there. */\n"
         "export const shellAnswers = "
      << shape_map(kShellOperations, [](const ShellOperationSpec& o) { return o.answer; })
      << " satisfies Record<ShellOperation, z.ZodType>;\n\n"
         "/** The quick-ask shortcut until the user sets another (src/config/app_config.h). */\n"
         "export const defaultShortcut = "
      << quoted(std::string(kDefaultFieldShortcut)) << ";\n";
  return out.str();
}

}  // namespace korvel
