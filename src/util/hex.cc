/*
 * Writes each byte as two lowercase hex digits, high nibble first; hex_lower appends to an empty
 * string.
 */
#include "util/hex.h"

#include <cstdint>

namespace quor::util {

void append_hex_lower(std::string& out, std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const size_t start = out.size();
  // One resize, then writes by index; e.g. byte 0xA5 becomes "a5".
  out.resize(start + bytes.size() * 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<uint8_t>(bytes[i]);
    out[start + 2 * i] = kDigits[b >> 4];
    out[start + 2 * i + 1] = kDigits[b & 0xF];
  }
}

std::string hex_lower(std::string_view bytes) {
  std::string out;
  append_hex_lower(out, bytes);
  return out;
}

}  // namespace quor::util
