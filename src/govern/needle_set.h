#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <vector>

namespace quor::govern {

// Which of a fixed list of lower-case needles occur in a text, compared with ASCII case folding
// ("A" to "Z" match "a" to "z"; every other byte only itself), found in one pass over the text.
//
// The detectors test a couple of dozen words against every tool call's text; one find per word
// costs a scan each, and a frequent first letter (a blank, "s", "p") makes each scan slow. Here
// each position costs one bit test on the pair of bytes that starts there (a 64 Kibit table of
// the needles' first two bytes, folded), and only positions whose pair begins some needle
// compare the needles of that pair's bucket.
class NeedleSet {
 public:
  static constexpr size_t kMaxNeedles = 32;

  // Needles are lower-case ASCII words of at least two bytes, at most kMaxNeedles of them; the
  // views must outlive the set (string literals in practice).
  explicit NeedleSet(std::initializer_list<std::string_view> needles);

  // Bit i is set when needles[i] occurs in `text` (folded).
  uint32_t find_all(std::string_view text) const;

  size_t size() const { return needles_.size(); }

 private:
  static size_t bucket_of(uint16_t pair) { return (pair ^ (pair >> 7)) & 0xFF; }

  std::vector<std::string_view> needles_;
  std::vector<uint16_t> heads_;               // first two bytes of each needle, little-endian
  std::array<uint64_t, 1024> pair_bits_{};    // bit per folded byte pair that begins a needle
  std::array<uint32_t, 256> bucket_masks_{};  // needles whose head falls in each bucket
};

}  // namespace quor::govern
