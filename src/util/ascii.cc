#include "util/ascii.h"

#include <cstdint>
#include <cstring>

namespace quor::util {

void ascii_lower_in_place(std::string& text) {
  // Eight bytes at a time (SWAR): sets bit 5 of exactly the bytes "A" to "Z". For a byte b below
  // 0x80, b + (0x80 - 'A') has its high bit set when b >= 'A', and b + (0x7F - 'Z') when b > 'Z';
  // bytes from 0x80 up are excluded by their own high bit.
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  char* p = text.data();
  size_t n = text.size();
  for (; n >= 8; n -= 8, p += 8) {
    uint64_t chunk;
    std::memcpy(&chunk, p, 8);
    const uint64_t low7 = chunk & ~kHigh;
    const uint64_t at_least_a = low7 + kOnes * (0x80 - 'A');
    const uint64_t above_z = low7 + kOnes * (0x7F - 'Z');
    const uint64_t upper = (at_least_a ^ above_z) & ~chunk & kHigh;
    chunk |= upper >> 2;
    std::memcpy(p, &chunk, 8);
  }
  for (; n > 0; --n, ++p) *p = ascii_lower(*p);
}

std::string ascii_lower_copy(std::string_view text) {
  std::string out(text);
  ascii_lower_in_place(out);
  return out;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::optional<uint64_t> parse_decimal(std::string_view text, uint64_t most) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<uint64_t>(c - '0');
    // value * 10 + digit > most, without wrapping below zero when `most` is a small number.
    if (digit > most || value > (most - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace quor::util
