/*
 * Classifies code points as Unicode white space and trims them from both ends of UTF-8 text,
 * cutting only at sequence boundaries that util/utf8.h checks.
 */
#include "util/unicode.h"

#include <cstdint>

#include "util/utf8.h"

namespace quor::util {

bool is_unicode_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
  // Leading: decode forward.
  size_t start = 0;
  while (start < text.size()) {
    const size_t n = utf8_sequence_length(text, start);
    if (n == 0 || !is_unicode_white_space(decode_utf8(text, start, n))) break;
    start += n;
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  size_t end = text.size();
  while (end > start) {
    size_t begin = end - 1;
    // Steps back over at most three continuation bytes and never below start: a trailing U+3000
    // reaches its lead byte when end - begin = 3.
    while (begin > start && (static_cast<uint8_t>(text[begin]) & 0xC0) == 0x80 && end - begin < 4) {
      --begin;
    }
    const size_t n = utf8_sequence_length(text, begin);
    // A stray continuation byte after ASCII measures 1, not 2, so the trim stops there.
    if (n != end - begin || !is_unicode_white_space(decode_utf8(text, begin, n))) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

bool is_blank(std::string_view text) { return trim_unicode(text).empty(); }

}  // namespace quor::util
