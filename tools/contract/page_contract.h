// The pages' side of the application's contract, web/src/bridge/commands.gen.ts,
// written from the command table: every command's name, its arguments typed
// from their specs, how it runs and its answer's shape where the declaration
// gives one; and the names of the pages' events and of the shell's own
// operations. The build target `page_contract` writes it (tools/contract/write_page_contract.cpp);
// tests/app/page_contract_test.cpp only checks that the committed file is current.
#pragma once

#include <string>

#include "base/command_table.h"

namespace korvel {

// The text of commands.gen.ts for `table`.
std::string page_contract(const CommandTable& table);

}  // namespace korvel
