#include "util/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace quor::util {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, plus bytes that use '+' and '/' and a NUL.
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\xfb\xff\xbf\x00", 4), "+/+/AA=="},
};

TEST(Base64Test, EncodesAndDecodesTheStandardVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    EXPECT_EQ(base64_decode(v.text), std::optional<std::string>(v.bytes)) << v.text;
  }
}

TEST(Base64Test, EveryByteLengthRoundTrips) {
  std::string bytes;
  for (int n = 0; n < 64; ++n) {
    EXPECT_EQ(base64_decode(base64_encode(bytes)), std::optional<std::string>(bytes));
    bytes += static_cast<char>(n * 37 + 11);
  }
}

TEST(Base64Test, RefusesEveryNonCanonicalText) {
  const char* kRefused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zm9",       // length not a multiple of 4
      "Zh==",      // unused bits of the last symbol not zero
      "Zm9=",      // non-zero pad bits ("Zm8=" is canonical)
      "Zg==Zg==",  // padding inside the text
      "Z===",      // three pad characters
      "====",      // only padding
      "Zm=v",      // pad before a symbol
      " Zg==",     // white space
      "Zg==\n",    // line break
      "Zm9v\r\n",  //
      "Zm 9v",     //
      "-_8=",      // URL-safe alphabet
  };
  for (const char* text : kRefused) {
    EXPECT_EQ(base64_decode(text), std::nullopt) << '"' << text << '"';
  }
  EXPECT_EQ(base64_decode(std::string_view("Zm9v\0AAA", 8)), std::nullopt);  // NUL
}

}  // namespace
}  // namespace quor::util
