// Parts of Korvel kept in their own shared objects beside the executable and
// loaded on first use, so that a start maps only the libraries its mode uses
// (the desktop's toolkit, ONNX Runtime, the HTTP client). A part resolves the
// rest of Korvel against the executable, which exports its symbols.
#pragma once

#include <string>

#include "base/result.h"

namespace korvel {

// The address of `symbol` in the part `file`, a file name looked up in the
// running executable's own folder; the part is loaded on the first call and
// stays for the process's life. Fails with "<path> could not be loaded:
// <the loader's reason>" when the file is missing, damaged or lacks the
// symbol.
[[nodiscard]] Result<void*> part_symbol(const std::string& file, const std::string& symbol);

}  // namespace korvel
