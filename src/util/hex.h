#pragma once

#include <string>
#include <string_view>

namespace quor::util {

// Lowercase hex, two digits a byte, high nibble first.
std::string hex_lower(std::string_view bytes);
void append_hex_lower(std::string& out, std::string_view bytes);

}  // namespace quor::util
