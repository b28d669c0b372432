#include "util/percent.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace quor::util {
namespace {

TEST(PercentTest, EncodeKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> kCases[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"read:user", "read%3Auser"},
      {"a b/c", "a%20b%2Fc"},
      {"http://127.0.0.1:8788/api/connect/github/callback",
       "http%3A%2F%2F127.0.0.1%3A8788%2Fapi%2Fconnect%2Fgithub%2Fcallback"},
      {"\u00e9", "%C3%A9"},
      {"+%&=?#", "%2B%25%26%3D%3F%23"},
      {std::string("\x00\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& [text, encoded] : kCases) EXPECT_EQ(percent_encode(text), encoded) << text;
}

}  // namespace
}  // namespace quor::util
