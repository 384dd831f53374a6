// Base64 text of bytes, and bytes of Base64 text.
#pragma once

#include <string>
#include <string_view>

namespace korvel {

// Standard Base64 ("+" and "/", "=" padding) of the bytes.
std::string base64_encode(std::string_view bytes);

// The bytes of standard Base64 text, white space anywhere in it ignored; ""
// when the rest is empty, not a whole number of four-character groups, or not
// Base64.
std::string base64_decode(std::string_view text);

}  // namespace korvel
