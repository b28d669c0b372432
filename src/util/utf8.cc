/*
 * Validates, measures, decodes and encodes UTF-8. utf8_sequence_length is the one test of
 * well-formedness: is_valid_utf8 walks text with it, and sanitize_utf8 pairs it with
 * utf8_maximal_subpart, which says how many bytes of a rejected sequence one replacement character
 * covers.
 */
#include "util/utf8.h"

#include <cstdint>

namespace quor::util {

size_t utf8_sequence_length(std::string_view text, size_t pos) {
  // Bytes past the end read as 0, which no lead or continuation range accepts, so a truncated
  // sequence measures 0 instead of reading out of range.
  const auto byte = [&](size_t i) -> uint8_t {
    return i < text.size() ? static_cast<uint8_t>(text[i]) : 0;
  };
  const uint8_t b0 = byte(pos);
  if (pos >= text.size()) return 0;
  if (b0 < 0x80) return 1;
  const auto cont = [&](size_t i) { return (byte(i) & 0xC0) == 0x80 && i < text.size(); };
  // Lead bytes C0 and C1 could only start overlong forms, and 80..BF are continuation bytes; both
  // fall through to 0.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(pos + 1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const uint8_t b1 = byte(pos + 1);
    // E0 needs A0..BF (no overlongs); ED needs 80..9F (no surrogates).
    const uint8_t lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const uint8_t hi = b0 == 0xED ? 0x9F : 0xBF;
    // Only the second byte has the narrowed range: E0 80 80 fails here because 80 is below A0.
    if (pos + 1 >= text.size() || b1 < lo || b1 > hi) return 0;
    return cont(pos + 2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const uint8_t b1 = byte(pos + 1);
    // F0 needs 90..BF (no overlongs); F4 needs 80..8F (nothing above U+10FFFF).
    const uint8_t lo = b0 == 0xF0 ? 0x90 : 0x80;
    const uint8_t hi = b0 == 0xF4 ? 0x8F : 0xBF;
    if (pos + 1 >= text.size() || b1 < lo || b1 > hi) return 0;
    return cont(pos + 2) && cont(pos + 3) ? 4 : 0;
  }
  return 0;
}

bool is_valid_utf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    // ASCII fast path, eight bytes at a time.
    while (i + 8 <= text.size()) {
      uint64_t chunk = 0;
      for (size_t k = 0; k < 8; ++k)
        chunk |= uint64_t{static_cast<uint8_t>(text[i + k])} << (8 * k);
      // Any byte with its top bit set leaves the fast path; the sequence walk below also handles
      // the final bytes when fewer than eight remain.
      if (chunk & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= text.size()) break;
    const size_t n = utf8_sequence_length(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Length of the maximal subpart of an ill-formed sequence starting at pos: the longest prefix
// of a well-formed sequence that is present (at least one byte).
size_t utf8_maximal_subpart(std::string_view text, size_t pos) {
  // Requires pos < text.size(), as when sanitize_utf8 calls it.
  const uint8_t b0 = static_cast<uint8_t>(text[pos]);
  size_t need = 0;
  uint8_t lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  size_t len = 1;
  // Stops at the first byte outside its range or at the end: F0 90 41 yields 2, so one replacement
  // covers F0 90 and the 41 is kept.
  for (size_t k = 0; k < need; ++k) {
    if (pos + len >= text.size()) break;
    const uint8_t b = static_cast<uint8_t>(text[pos + len]);
    const uint8_t l = k == 0 ? lo : 0x80;
    const uint8_t h = k == 0 ? hi : 0xBF;
    if (b < l || b > h) break;
    ++len;
  }
  return len;
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  // The output can be longer than the input: a single replaced byte becomes three.
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t n = utf8_sequence_length(text, i);
    if (n) {
      out.append(text.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // The subpart is at least one byte, so the loop always advances.
      i += utf8_maximal_subpart(text, i);
    }
  }
  return out;
}

char32_t decode_utf8(std::string_view text, size_t pos, size_t len) {
  const auto b = [&](size_t i) {
    return static_cast<char32_t>(static_cast<uint8_t>(text[pos + i]));
  };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      // The masks drop the lead and continuation marker bits: E3 80 80 gives 3 << 12 = 0x3000.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // For example, U+00A0 gives 0xC0 | (0xA0 >> 6) = 0xC2, then 0x80 | 0x20 = 0xA0.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace quor::util
