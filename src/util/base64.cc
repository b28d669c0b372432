#include "util/base64.h"

#include <array>
#include <cstdint>

namespace quor::util {
namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr uint8_t kInvalid = 0xFF;

// Symbol value of every byte, kInvalid for bytes outside the alphabet ('=' included).
constexpr std::array<uint8_t, 256> kDecodeTable = [] {
  std::array<uint8_t, 256> table{};
  table.fill(kInvalid);
  for (size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<uint8_t>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
  return table;
}();

// The two symbols of every 12-bit value, for encoding three bytes with two lookups.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
  std::array<std::array<char, 2>, 4096> table{};
  for (size_t v = 0; v < table.size(); ++v) table[v] = {kAlphabet[v >> 6], kAlphabet[v & 0x3F]};
  return table;
}();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out((bytes.size() + 2) / 3 * 4, '=');
  // Raw pointers: the compiler may then keep the loop free of reloads through the string.
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* o = out.data();
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group = uint32_t{in[i]} << 16 | uint32_t{in[i + 1]} << 8 | in[i + 2];
    const auto& high = kPairs[group >> 12];
    const auto& low = kPairs[group & 0xFFF];
    o[0] = high[0];
    o[1] = high[1];
    o[2] = low[0];
    o[3] = low[1];
    o += 4;
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    const uint32_t group = uint32_t{in[i]} << 16 | (rest == 2 ? uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[group >> 18];
    o[1] = kAlphabet[(group >> 12) & 0x3F];
    if (rest == 2) o[2] = kAlphabet[(group >> 6) & 0x3F];  // else stays '='
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    // Padding may only appear in the last group: "xx==" or "xxx=".
    size_t pad = 0;
    if (last) {
      if (text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    }
    uint32_t group = 0;
    for (size_t j = 0; j < 4 - pad; ++j) {
      const uint8_t value = kDecodeTable[static_cast<uint8_t>(text[i + j])];
      if (value == kInvalid) return std::nullopt;
      group |= static_cast<uint32_t>(value) << (18 - 6 * j);
    }
    out += static_cast<char>(group >> 16);
    if (pad == 2) {
      if ((group & 0xFFFF) != 0) return std::nullopt;  // unused bits of the 2nd symbol
      break;
    }
    out += static_cast<char>((group >> 8) & 0xFF);
    if (pad == 1) {
      if ((group & 0xFF) != 0) return std::nullopt;  // unused bits of the 3rd symbol
      break;
    }
    out += static_cast<char>(group & 0xFF);
  }
  return out;
}

}  // namespace quor::util
