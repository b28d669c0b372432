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
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_decimal(c.text, c.most), c.value);
  }
}

}  // namespace
}  // namespace quor::util
