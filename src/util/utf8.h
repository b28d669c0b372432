#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quor::util {

// Length of the well-formed UTF-8 sequence at text[pos], or 0 when the bytes there are not one
// (overlong forms, surrogates and code points above U+10FFFF are ill-formed).
size_t utf8_sequence_length(std::string_view text, size_t pos);

// For an ill-formed sequence at text[pos]: the length of its maximal subpart (the longest
// prefix of a well-formed sequence present there, at least 1), which one U+FFFD replaces.
size_t utf8_maximal_subpart(std::string_view text, size_t pos);

bool is_valid_utf8(std::string_view text);

// Copies `text`, replacing each maximal ill-formed subpart with U+FFFD.
std::string sanitize_utf8(std::string_view text);

// The scalar value of the well-formed sequence of `len` bytes (1..4) at text[pos], as measured
// by utf8_sequence_length.
char32_t decode_utf8(std::string_view text, size_t pos, size_t len);

// Appends the UTF-8 encoding of a Unicode scalar value.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace quor::util
