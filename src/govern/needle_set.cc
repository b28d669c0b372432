/*
 * Finds which of up to 32 lower-case needles occur in a text in one pass. The constructor records
 * each needle's folded first byte pair twice: in a 65,536-bit presence table and in one of 256
 * bucket masks. find_all tests each starting pair against the table, then compares only the
 * not-yet-found needles of that pair's bucket.
 */
#include "govern/needle_set.h"

#include <bit>
#include <stdexcept>

#include "govern/text_util.h"

namespace quor::govern {
namespace {

constexpr std::array<uint8_t, 256> kFold = [] {
  std::array<uint8_t, 256> table{};
  for (int c = 0; c < 256; ++c) table[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return table;
}();

// Packs two folded bytes with the first in the low byte, the same order as heads_: "Ab" gives 'a'
// | 'b' << 8 = 0x6261.
inline uint16_t folded_pair(const char* p) {
  return static_cast<uint16_t>(kFold[static_cast<uint8_t>(p[0])] | kFold[static_cast<uint8_t>(p[1])]
                                                                       << 8);
}

// Whether `needle` (lower-case) occurs at `p` (folded); the first two bytes already match.
inline bool rest_matches(const char* p, std::string_view needle) {
  for (size_t i = 2; i < needle.size(); ++i) {
    if (kFold[static_cast<uint8_t>(p[i])] != static_cast<uint8_t>(needle[i])) return false;
  }
  return true;
}

}  // namespace

NeedleSet::NeedleSet(std::initializer_list<std::string_view> needles) : needles_(needles) {
  if (needles_.size() > kMaxNeedles) throw std::logic_error("NeedleSet: too many needles");
  for (std::string_view needle : needles_) {
    if (needle.size() < 2 || ascii_lower_copy(needle) != needle) {
      throw std::logic_error("NeedleSet: needles are lower-case and two bytes or longer");
    }
    const uint16_t head = folded_pair(needle.data());
    bucket_masks_[bucket_of(head)] |= uint32_t{1} << heads_.size();
    heads_.push_back(head);
    // head >> 6 picks one of 1024 words and head & 63 the bit in it, so every one of the 65,536
    // pairs has its own bit.
    pair_bits_[head >> 6] |= uint64_t{1} << (head & 63);
  }
}

uint32_t NeedleSet::find_all(std::string_view text) const {
  uint32_t found = 0;
  // The mask of every needle's bit; with 32 needles 1u << 32 would be undefined, so ~0u is used
  // instead.
  const uint32_t all = needles_.size() == 32 ? ~0u : (1u << needles_.size()) - 1;
  if (text.size() < 2) return found;
  const char* const begin = text.data();
  const char* const last = begin + text.size() - 1;  // the last position a pair starts at
  for (const char* p = begin; p < last; ++p) {
    const uint16_t pair = folded_pair(p);
    if ((pair_bits_[pair >> 6] >> (pair & 63) & 1) == 0) continue;
    // Bytes from p to the text's end; a needle longer than this is skipped, so rest_matches never
    // reads past the text.
    const size_t left = static_cast<size_t>(begin + text.size() - p);
    // Needles of this bucket not found yet; usually one bit.
    for (uint32_t candidates = bucket_masks_[bucket_of(pair)] & ~found; candidates != 0;
         candidates &= candidates - 1) {
      const int i = std::countr_zero(candidates);
      // A bucket can hold needles with other heads, so the pair is compared exactly before the
      // tail is.
      if (heads_[i] == pair && needles_[i].size() <= left && rest_matches(p, needles_[i])) {
        found |= 1u << i;
        // Once every needle has been found, the rest of the text cannot change the answer.
        if (found == all) return found;
      }
    }
  }
  return found;
}

}  // namespace quor::govern
