// Parts of Korvel kept in their own shared objects beside the executable and
// loaded on first use, so that a start maps only the libraries its mode uses
// (the desktop's toolkit, ONNX Runtime, the HTTP client, the Secret Service).
//
// The part <name> is the code in the folders src/<subsystem>/<name>_part/,
// built into korvel-<name>.so. The rest of Korvel reaches it only through the
// entry header of such a folder, which names a function with C linkage that
// the part defines (for most parts, one handing out a table of functions);
// the part resolves the rest of Korvel against the executable, which exports
// its symbols. The library that tests and benchmarks link holds every part
// built in, with the entries exported, so the same lookup finds them there.
#pragma once

#include <expected>

#include "base/result.h"

namespace korvel {

// Where a part's entry is found.
struct PartEntry {
  const char* part;    // "net": the part in korvel-net.so
  const char* symbol;  // the entry function's name
};

// The address of `entry`'s function: the one in the running program when it
// holds the part built in, else the one in korvel-<part>.so in the running
// executable's own folder, which is loaded on the first call and stays for
// the process's life. Fails with "<path> could not be loaded: <the loader's
// reason>" when the file is missing, damaged or lacks the symbol.
[[nodiscard]] Result<void*> part_symbol(const PartEntry& entry);

// The table that `entry`'s function (`const Table* ()`) hands out. Each
// table has one loader, beside its entry, that calls this once and keeps the
// answer (a missing part stays an error). Fails as part_symbol.
template <class Table>
[[nodiscard]] Result<const Table*> part_table(const PartEntry& entry) {
  auto symbol = part_symbol(entry);
  if (!symbol) return std::unexpected(symbol.error());
  return reinterpret_cast<const Table* (*)()>(*symbol)();
}

}  // namespace korvel
