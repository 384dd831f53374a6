// Standard Base64 (alphabet with "+" and "/", "=" padding).
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// The Base64 text of `bytes`; "" for no bytes.
std::string base64(std::string_view bytes);

}  // namespace korvel
