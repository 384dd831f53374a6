// Writes the pages' side of the command contract, web/src/bridge/commands.gen.ts,
// from the application's command table, filled by the same registration the
// application runs. Run by the build target `page_contract`:
//   write_page_contract <path of commands.gen.ts>
// The file is rewritten only when its text changes, so the pages are not
// rebuilt for nothing.
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

#include "app/desktop_part/commands.h"
#include "app/page_contract.h"
#include "base/file.h"
#include "local/store.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <path of commands.gen.ts>\n", argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  korvel::CommandTable table;
  // Registration only: no body runs, so no store is opened.
  const korvel::ImportQueue imports{korvel::StoreAccess(std::shared_ptr<korvel::Store>())};
  if (auto st = korvel::register_all_commands(table, imports); !st) {
    std::fprintf(stderr, "write_page_contract: %s\n", st.error().message.c_str());
    return 1;
  }
  const std::string wanted = korvel::page_contract(table);
  if (auto committed = korvel::read_file(path); committed && *committed == wanted) {
    std::printf("%s is current\n", path.c_str());
    return 0;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << wanted;
  out.close();
  if (!out) {
    std::fprintf(stderr, "write_page_contract: cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("wrote %s: review the change (npx tsc --noEmit -p web shows the calls it breaks) and commit it\n",
              path.c_str());
  return 0;
}
