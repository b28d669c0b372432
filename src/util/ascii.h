#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// ASCII-only letter case: "A" to "Z" and "a" to "z"; every other byte, including every byte of
// non-ASCII text, stays as it is.
namespace quor::util {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

void ascii_lower_in_place(std::string& text);
std::string ascii_lower_copy(std::string_view text);

// Equal when lower-cased in ASCII.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

// `text` as a number in plain decimal digits ("0" to "9" only, at least one), when it is at most
// `most`; nothing for any other text. Leading zeros are allowed.
std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t most);

}  // namespace quor::util
