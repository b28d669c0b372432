#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::util {

// Base64 with the standard alphabet (A-Z a-z 0-9 + /) and "=" padding (RFC 4648 section 4).
//
// The decoder accepts only the canonical text of some byte string, so that every byte string
// has exactly one accepted text: the length is a multiple of 4, padding is present where the
// data needs it and nowhere else, the unused low bits of the last symbol are zero, and no
// other character (white space, line breaks, the URL-safe alphabet) appears. OpenSSL's own
// decoder accepts non-canonical input, hence this implementation.

// The padded Base64 text of `bytes`.
std::string base64_encode(std::string_view bytes);

// The bytes whose canonical Base64 text is `text`, or nothing when `text` is not such a text.
// The empty text decodes to the empty byte string.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace quor::util
