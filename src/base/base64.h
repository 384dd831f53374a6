// Base64 text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Standard Base64 ("+" and "/", "=" padding) of the bytes.
std::string base64_encode(std::string_view bytes);

}  // namespace korvel
