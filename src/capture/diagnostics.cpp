#include "capture/diagnostics.h"

#include <unistd.h>

#include <string>

namespace korvel {

void capture_diagnostic(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  // One write keeps lines of concurrent threads whole; a closed or full
  // standard error loses the line, which is fine for a diagnostic.
  [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace korvel
