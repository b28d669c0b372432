#include "util/utf8.h"

#include <gtest/gtest.h>

namespace quor::util {
namespace {

TEST(Utf8, ValidityAndReplacement) {
  const struct {
    std::string input;
    bool valid;
    std::string sanitized;
  } kCases[] = {
      {"plain ascii", true, "plain ascii"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"a\xff"
       "b",
       false,
       "a\xef\xbf\xbd"
       "b"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong '/'
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf4\x90\x80\x80", false,
       "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
      {"\xe2\x82", false, "\xef\xbf\xbd"},                   // truncated: one maximal subpart
      {"\xe2\x82x", false, "\xef\xbf\xbdx"},
      {"\xf0\x9f\x98", false, "\xef\xbf\xbd"},
      {std::string("nul\0byte", 8), true, std::string("nul\0byte", 8)},
      {"abcdefghijklmnop\x80", false, "abcdefghijklmnop\xef\xbf\xbd"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(is_valid_utf8(c.input), c.valid) << c.input;
    EXPECT_EQ(sanitize_utf8(c.input), c.sanitized) << c.input;
    EXPECT_TRUE(is_valid_utf8(sanitize_utf8(c.input)));
  }
}

TEST(Utf8, AppendEncodesEveryLength) {
  std::string out;
  for (char32_t cp : {U'A', U'\u00e9', U'\u20ac', U'\U0001F600'}) append_utf8(out, cp);
  EXPECT_EQ(out, "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

}  // namespace
}  // namespace quor::util
