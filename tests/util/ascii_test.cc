#include "util/ascii.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace quor::util {
namespace {

TEST(ParseDecimal, DigitsUpToTheLargestAllowed) {
  const struct {
    std::string text;
    uint64_t most;
    std::optional<uint64_t> value;
  } kCases[] = {
      {"0", 10, 0},
      {"007", 10, 7},
      {"65535", 65535, 65535},
      {"65536", 65535, std::nullopt},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX},
      {"18446744073709551616", UINT64_MAX, std::nullopt},  // wraps in 64 bits
      {"99999999999999999999999", UINT64_MAX, std::nullopt},
      {"", 10, std::nullopt},
      {"+1", 10, std::nullopt},
      {"-1", 10, std::nullopt},
      {" 1", 10, std::nullopt},
      {"1e3", 10000, std::nullopt},
      {"\xd9\xa3", 10, std::nullopt},  // ARABIC-INDIC DIGIT THREE
      // A largest value below 9: a digit above it is refused, not wrapped into a huge bound.
      {"7", 5, std::nullopt},
      {"5", 5, 5},
      {"0", 0, 0},
      {"00", 0, 0},
      {"1", 0, std::nullopt},
      {"10", 9, std::nullopt},
      {"09", 9, 9},
      {"16", 15, std::nullopt},
      {"15", 15, 15},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text, c.most), c.value);
  }
}

}  // namespace
}  // namespace quor::util
