/*
 * Words a system error number as a message that starts with the path.
 */
#include "base/result.h"

#include <cstring>

namespace korvel {

Error errno_error(const std::string& path, int errnum) { return Error{path + ": " + std::strerror(errnum)}; }

}  // namespace korvel
