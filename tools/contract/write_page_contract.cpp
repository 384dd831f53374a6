// Writes the pages' side of the command contract from the application's
// command table, filled by the same registration the application runs:
// web/src/bridge/commands.gen.ts (page_contract.h) and the answers its shapes
// are held against, web/src/test/recordedAnswers.ts (recorded_answers.h).
// Run by the build target `page_contract`:
//   write_page_contract <path of commands.gen.ts> <path of recordedAnswers.ts>
// A file is rewritten only when its text changes, so the pages are not
// rebuilt for nothing.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app/desktop_part/commands.h"
#include "base/file.h"
#include "contract/page_contract.h"
#include "contract/recorded_answers.h"
#include "local/store.h"

namespace {

// Writes `wanted` to `path` unless it holds it already; false on failure.
bool write_when_changed(const std::string& path, const std::string& wanted) {
  if (auto committed = korvel::read_file(path); committed && *committed == wanted) {
    std::printf("%s is current\n", path.c_str());
    return true;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << wanted;
  out.close();
  if (!out) {
    std::fprintf(stderr, "write_page_contract: cannot write %s\n", path.c_str());
    return false;
  }
  std::printf(
      "wrote %s: review the change (npx tsc --noEmit -p web shows the calls it breaks, npx vitest run "
      "the answers its shapes refuse) and commit it\n",
      path.c_str());
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <path of commands.gen.ts> <path of recordedAnswers.ts>\n", argv[0]);
    return 2;
  }
  korvel::CommandTable table;
  // Registration only: no body runs, so no store is opened.
  const korvel::ImportQueue imports{korvel::StoreAccess(std::shared_ptr<korvel::Store>())};
  if (auto st = korvel::register_all_commands(table, imports); !st) {
    std::fprintf(stderr, "write_page_contract: %s\n", st.error().message.c_str());
    return 1;
  }
  auto answers = korvel::recorded_answers();
  if (!answers) {
    std::fprintf(stderr, "write_page_contract: recording the answers: %s\n", answers.error().message.c_str());
    return 1;
  }
  const bool written =
      write_when_changed(argv[1], korvel::page_contract(table)) && write_when_changed(argv[2], *answers);
  return written ? 0 : 1;
}
