/*
 * Tests that format_double writes every double in one fixed shortest layout, that canonical_json
 * turns a parsed or built Json into one compact text with byte-sorted keys and normalized escapes,
 * and that digest_value hashes that text into a prefixed hex string. The parse helper runs each
 * input through JsonReader so cases can be written as JSON source. Strings built directly as Json,
 * which may hold ill-formed UTF-8, are checked for replacement and for reading back to the same
 * text.
 */
#include "canonical/canonical.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"

namespace quor::canonical {
namespace {

// A read failure is only a non-fatal expectation; returning a null Json lets the caller's
// comparison fail with a readable message instead of dereferencing an error.
Json parse(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_any();
  EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().to_string());
  return value ? *value : Json();
}

// The cases fix the boundaries: integral values keep a ".0" and stay decimal up to 1e15, while
// 1e16 switches to exponent form; small values stay decimal down to 0.00001, and 0.000001 becomes
// 1e-6. The sign of zero is kept, and NaN and infinity both become null. 1234567890123456.7 prints
// as ...6.8 because that is the shortest text of the nearest double.
TEST(FormatDouble, ShortestLayout) {
  const struct {
    double value;
    const char* text;
  } kCases[] = {
      {1, "1.0"},
      {100, "100.0"},
      {0.25, "0.25"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456.789, "123456.789"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1.5e300, "1.5e+300"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {0.00000012345, "1.2345e-7"},
      {1.5e-7, "1.5e-7"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-2.5, "-2.5"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {123456789012345.6, "123456789012345.6"},
      {1234567890123456.7, "1234567890123456.8"},
      {12345678901234567.0, "1.2345678901234568e+16"},
      {0.000123, "0.000123"},
      {-1e-7, "-1e-7"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(format_double(c.value), c.text) << c.text;
  }
}

// Each text must read back as a float that compares equal. Floats are used even for integral
// values, which the ".0" suffix guarantees. The list covers the smallest normal double, an integer
// past 2^53, and exponents near 1e22 and 1e23.
TEST(FormatDouble, RoundTripsThroughTheReader) {
  for (double v : {0.1, 1.0 / 3, 2.2250738585072014e-308, 9007199254740993.0, 6.02214076e23,
                   -123.456e-20, 1e22, 1e23}) {
    const Json back = parse(format_double(v));
    ASSERT_TRUE(back.is_number_float());
    EXPECT_EQ(back.get<double>(), v) << format_double(v);
  }
}

// The expected text shows keys sorted by bytes, so uppercase "Title" precedes every lowercase key
// and "path" precedes "paths". Arrays keep their order and 1e16 uses exponent form. The digest is
// pinned to this exact text, so any layout change alters it.
TEST(CanonicalJson, ExampleObjectAndDigest) {
  Json obj = Json::object();
  obj["path"] = "src/lib";
  obj["paths"] = Json::array({"b", "a"});
  obj["Title"] = true;
  obj["count"] = uint64_t{3};
  obj["ratio"] = 0.25;
  obj["size"] = 1e16;
  obj["note"] = nullptr;
  const std::string expected =
      R"({"Title":true,"count":3,"note":null,"path":"src/lib","paths":["b","a"],"ratio":0.25,"size":1e+16})";
  EXPECT_EQ(canonical_json(obj), expected);
  EXPECT_EQ(digest_value(obj),
            "sha256:958ca85eef5845018a50275484a782112c38bb56fac2abb401fd80419d4cd7f8");
}

TEST(CanonicalJson, TextsThatDifferOnlyInFormGiveOneText) {
  const char* kForms[] = {
      R"({"b":[1,"x"],"a":{"k":null}})",
      " { \"a\" : { \"k\" : null } , \"b\" : [ 1 , \"\\u0078\" ] } ",
      "{\"\\u0062\":[1,\"x\"],\"a\":{\"k\":null}}",
  };
  for (const char* form : kForms) {
    EXPECT_EQ(canonical_json(parse(form)), R"({"a":{"k":null},"b":[1,"x"]})") << form;
  }
}

TEST(CanonicalJson, KindsAndEdges) {
  const struct {
    const char* input;
    const char* canonical;
  } kCases[] = {
      {R"({"a":1,"B":2,"ab":3,"":4})", R"({"":4,"B":2,"a":1,"ab":3})"},
      {R"({"paths":1,"path":2,"_":3})", R"({"_":3,"path":2,"paths":1})"},
      {"{}", "{}"},
      {"[]", "[]"},
      {R"("")", R"("")"},
      {"1", "1"},
      {"1.0", "1.0"},
      {"1e2", "100.0"},
      {"-0", "-0.0"},
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551616", "1.8446744073709552e+19"},
      {"-9223372036854775809", "-9.223372036854776e+18"},
      {R"("\n\t\"\\\u0001\u001f/\u007fé\u001b")",
       "\"\\n\\t\\\"\\\\\\u0001\\u001f/\x7f\xc3\xa9\\u001b\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"(["b","a"])", R"(["b","a"])"},
      {"[true,false,null]", "[true,false,null]"},
      {R"({"é":1,"z":2})", "{\"z\":2,\"\xc3\xa9\":1}"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(canonical_json(parse(c.input)), c.canonical) << c.input;
  }
}

TEST(CanonicalJson, IntegerAndDoubleDigestDiffer) {
  // "1" and "1.0" canonicalize to different texts, so an integer and an equal float never share a
  // digest.
  EXPECT_NE(digest_value(parse(R"({"n":1})")), digest_value(parse(R"({"n":1.0})")));
  const std::string d = digest_value(Json::object());
  // "sha256:" is 7 bytes and the hex digest adds 64, giving 71.
  EXPECT_EQ(d.size(), 71u);
  EXPECT_EQ(d.rfind("sha256:", 0), 0u);
  EXPECT_EQ(d.find_first_not_of("0123456789abcdef", 7), std::string::npos);
}

TEST(CanonicalJson, EscapesAtEveryOffsetOfALongText) {
  // The writer skips plain ASCII in eight-byte steps: a special byte must be found wherever it
  // stands relative to those steps.
  const struct {
    std::string byte;
    std::string escaped;
  } kSpecials[] = {{"\"", "\\\""},           {"\\", "\\\\"},      {"\n", "\\n"},
                   {"\x01", "\\u0001"},      {"\x1f", "\\u001f"}, {"\xc3\xa9", "\xc3\xa9"},
                   {"\xff", "\xef\xbf\xbd"}, {"\x7f", "\x7f"}};
  for (const auto& special : kSpecials) {
    // Offsets 0 through 20 place the special byte across more than two eight-byte steps. 0xff is
    // replaced with U+FFFD (EF BF BD) rather than escaped.
    for (size_t at = 0; at < 21; ++at) {
      const std::string text = std::string(at, 'a') + special.byte + std::string(20 - at, 'b');
      const std::string expected =
          "\"" + std::string(at, 'a') + special.escaped + std::string(20 - at, 'b') + "\"";
      EXPECT_EQ(canonical_json(Json(text)), expected) << at;
    }
  }
}

TEST(CanonicalJson, InvalidUtf8IsReplacedSoTheTextReadsBack) {
  // Bytes that did not come through the reader (git output, say) may be ill-formed.
  const Json value = std::string(
      "a\xff"
      "b\xe2\x82"
      "c\xed\xa0\x80");
  // The lone 0xff and the truncated e2 82 each give one replacement. The three-byte encoding of a
  // surrogate (ed a0 80) is rejected byte by byte, giving three.
  const std::string text = canonical_json(value);
  EXPECT_EQ(text,
            "\"a\xef\xbf\xbd"
            "b\xef\xbf\xbd"
            "c\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\"");
  // Canonicalizing the reader's view of the output yields the output again, so replaced text is a
  // fixed point.
  EXPECT_EQ(canonical_json(parse(text)), text);
}

}  // namespace
}  // namespace quor::canonical
