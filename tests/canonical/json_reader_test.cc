/*
 * Tests JsonReader: the message, line/column and kind it reports for malformed input, the Json
 * kind it chooses for each number, how duplicate keys resolve, and the typed readers read_u32,
 * read_u64, read_string and read_bool. It also covers the path text built for a failure when path
 * tracking is on. read_row mirrors reading a stored row: read_any followed by finish, which
 * rejects anything but whitespace after the value.
 */
#include "canonical/json_reader.h"

#include <gtest/gtest.h>

#include "canonical/canonical.h"
#include "support/expected_testing.h"

namespace quor::canonical {
namespace {

// Reads one whole text as a stored row would be read: a value, then only whitespace.
JsonResult<Json> read_row(std::string_view text) {
  JsonReader reader(text);
  auto value = reader.read_any();
  if (!value) return value;
  // finish's error is rewrapped so both failures share the return type; trailing whitespace alone
  // passes.
  if (auto end = reader.finish(); !end) return std::unexpected(end.error());
  return value;
}

TEST(JsonReader, SyntaxErrorsWithPositions) {
  // 127 nested arrays read but 128 exceed the limit, reported at column 128, the 128th '['.
  const std::string deep_ok = std::string(127, '[') + std::string(127, ']');
  const std::string too_deep = std::string(128, '[') + std::string(128, ']');
  // Columns count characters consumed, so empty input reports column 0 and "   " reports column 3.
  // "1." and "1e" end early and are kEof, whereas "1.x" is a kSyntax error. "1e400" overflows and
  // fails, but "1e-400" reads. An overlong "\xc0\xaf" fails at its second byte, column 4.
  const struct {
    std::string input;
    const char* error;  // empty: reads
    JsonErrorKind kind;
  } kCases[] = {
      {"", "EOF while parsing a value at line 1 column 0", JsonErrorKind::kEof},
      {"   ", "EOF while parsing a value at line 1 column 3", JsonErrorKind::kEof},
      {"x", "expected value at line 1 column 1", JsonErrorKind::kSyntax},
      {"[1,2", "EOF while parsing a list at line 1 column 4", JsonErrorKind::kEof},
      {"[1,]", "trailing comma at line 1 column 4", JsonErrorKind::kSyntax},
      {"[1 2]", "expected `,` or `]` at line 1 column 4", JsonErrorKind::kSyntax},
      {R"({"a" 1})", "expected `:` at line 1 column 6", JsonErrorKind::kSyntax},
      {R"({"a":1,})", "trailing comma at line 1 column 8", JsonErrorKind::kSyntax},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8", JsonErrorKind::kSyntax},
      {R"({1:2})", "key must be a string at line 1 column 2", JsonErrorKind::kSyntax},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6", JsonErrorKind::kEof},
      {R"("abc)", "EOF while parsing a string at line 1 column 4", JsonErrorKind::kEof},
      {R"("a\qb")", "invalid escape at line 1 column 4", JsonErrorKind::kSyntax},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3",
       JsonErrorKind::kSyntax},
      {R"("\ud800")", "unexpected end of hex escape at line 1 column 8", JsonErrorKind::kSyntax},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7",
       JsonErrorKind::kSyntax},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13",
       JsonErrorKind::kSyntax},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5", JsonErrorKind::kEof},
      {R"("\u12G4")", "invalid escape at line 1 column 7", JsonErrorKind::kSyntax},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3", JsonErrorKind::kSyntax},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4", JsonErrorKind::kSyntax},
      {"01", "invalid number at line 1 column 2", JsonErrorKind::kSyntax},
      {"1.x", "invalid number at line 1 column 3", JsonErrorKind::kSyntax},
      {"1.", "EOF while parsing a value at line 1 column 2", JsonErrorKind::kEof},
      {"1e", "EOF while parsing a value at line 1 column 2", JsonErrorKind::kEof},
      {"1e+x", "invalid number at line 1 column 4", JsonErrorKind::kSyntax},
      {"-", "EOF while parsing a value at line 1 column 1", JsonErrorKind::kEof},
      {"-a", "invalid number at line 1 column 2", JsonErrorKind::kSyntax},
      {"1e400", "number out of range at line 1 column 5", JsonErrorKind::kSyntax},
      {"nul", "EOF while parsing a value at line 1 column 3", JsonErrorKind::kEof},
      {"nulx", "expected ident at line 1 column 4", JsonErrorKind::kSyntax},
      {"[1] x", "trailing characters at line 1 column 5", JsonErrorKind::kSyntax},
      {"\n\n  x", "expected value at line 3 column 3", JsonErrorKind::kSyntax},
      {"[1]\n \t\r\n", "", JsonErrorKind::kSyntax},
      {deep_ok, "", JsonErrorKind::kSyntax},
      {too_deep, "recursion limit exceeded at line 1 column 128", JsonErrorKind::kSyntax},
      {"1e-400", "", JsonErrorKind::kSyntax},
  };
  for (const auto& c : kCases) {
    auto result = read_row(c.input);
    // An empty message means the input must read; kind is then ignored.
    if (std::string_view(c.error).empty()) {
      EXPECT_TRUE(result.has_value()) << c.input << ": " << result.error().to_string();
      continue;
    }
    // ASSERT returns from the whole test, so later cases are skipped once one unexpectedly reads.
    ASSERT_FALSE(result.has_value()) << c.input;
    EXPECT_EQ(result.error().to_string(), c.error) << c.input;
    EXPECT_EQ(result.error().kind, c.kind) << c.input;
  }
}

// Numbers without fraction or exponent read as unsigned when non-negative and within uint64,
// signed when negative and within int64, and as float otherwise. "-0" reads as float so its sign
// survives.
TEST(JsonReader, NumberKinds) {
  const struct {
    const char* input;
    Json::value_t kind;
  } kCases[] = {
      {"0", Json::value_t::number_unsigned},
      {"18446744073709551615", Json::value_t::number_unsigned},
      {"-1", Json::value_t::number_integer},
      {"-9223372036854775808", Json::value_t::number_integer},
      {"-9223372036854775809", Json::value_t::number_float},
      {"18446744073709551616", Json::value_t::number_float},
      {"-0", Json::value_t::number_float},
      {"1.0", Json::value_t::number_float},
      {"1e2", Json::value_t::number_float},
      {"2.5E-3", Json::value_t::number_float},
  };
  for (const auto& c : kCases) {
    auto v = read_row(c.input);
    ASSERT_TRUE(v.has_value()) << c.input;
    EXPECT_EQ(v->type(), c.kind) << c.input;
  }
  // The smallest int64 reads back exactly as a signed integer.
  EXPECT_EQ(read_row("-9223372036854775808")->get<int64_t>(), INT64_MIN);
  EXPECT_TRUE(std::signbit(read_row("-0")->get<double>()));
}

TEST(JsonReader, DuplicateKeysInAValueKeepTheLast) {
  // The later "a" replaces the earlier one whole, even though its type differs.
  auto v = read_row(R"({"a":1,"a":{"b":2}})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(canonical_json(*v), R"({"a":{"b":2}})");
}

// Every failure here is kData and names the kind and value found. An integral float such as "3e0"
// is shown as `3.0`, and an out-of-range unsigned as its double text. Columns point past a scalar
// but stay before the opening bracket of a sequence or map: column 0 for "[3]" and 1 for " {}".
TEST(JsonReader, ScalarFieldReaders) {
  const struct {
    const char* input;
    bool u32;  // else u64
    const char* error;
  } kCases[] = {
      {"4294967295", true, ""},
      {"4294967296", true, "invalid value: integer `4294967296`, expected u32 at line 1 column 10"},
      {"-1", true, "invalid value: integer `-1`, expected u32 at line 1 column 2"},
      {"-1", false, "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"3.0", true, "invalid type: floating point `3.0`, expected u32 at line 1 column 3"},
      {"3e0", true, "invalid type: floating point `3.0`, expected u32 at line 1 column 3"},
      {"18446744073709551616", false,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 20"},
      {R"("3")", true, "invalid type: string \"3\", expected u32 at line 1 column 3"},
      {"[3]", true, "invalid type: sequence, expected u32 at line 1 column 0"},
      {" {}", true, "invalid type: map, expected u32 at line 1 column 1"},
      {"null", false, "invalid type: null, expected u64 at line 1 column 4"},
      {"true", false, "invalid type: boolean `true`, expected u64 at line 1 column 4"},
  };
  for (const auto& c : kCases) {
    JsonReader reader(c.input);
    // err stays empty when the read succeeds.
    std::optional<JsonError> err;
    if (c.u32) {
      if (auto v = reader.read_u32(); !v) err = v.error();
    } else {
      if (auto v = reader.read_u64(); !v) err = v.error();
    }
    if (std::string_view(c.error).empty()) {
      EXPECT_FALSE(err) << c.input;
    } else {
      ASSERT_TRUE(err) << c.input;
      EXPECT_EQ(err->to_string(), c.error) << c.input;
      EXPECT_EQ(err->kind, JsonErrorKind::kData) << c.input;
    }
  }

  // read_string decodes escapes and stops at the closing quote; finish is not called, so the
  // trailing space is never checked.
  JsonReader text_reader(R"("a\"b\n" )");
  EXPECT_EQ(test_support::checked(text_reader.read_string()), "a\"b\n");
  // A number is not converted to text; read_string reports a type error naming the integer.
  JsonReader number_as_text("12");
  EXPECT_EQ(number_as_text.read_string().error().to_string(),
            "invalid type: integer `12`, expected a string at line 1 column 2");
  JsonReader bool_reader("\"true\"");
  EXPECT_EQ(bool_reader.read_bool().error().to_string(),
            "invalid type: string \"true\", expected a boolean at line 1 column 6");
}

TEST(JsonReader, PathTexts) {
  using S = PathStep;
  // Keys join with dots, indexes go in brackets, variants read like keys, an unnamed step prints
  // as "?", and the empty path prints as ".".
  EXPECT_EQ(path_text({}), ".");
  EXPECT_EQ(path_text({{S::kKey, "name", 0}, {S::kIndex, "", 2}, {S::kKey, "field", 0}}),
            "name[2].field");
  EXPECT_EQ(path_text({{S::kKey, "action_class", 0}, {S::kVariant, "read_files", 0}}),
            "action_class.read_files");
  EXPECT_EQ(path_text({{S::kUnnamed, "", 0}, {S::kKey, "a", 0}}), "?.a");
  EXPECT_EQ(path_text({{S::kIndex, "", 0}}), "[0]");
  // The empty path and a lone unnamed step are silent, while an index step is not.
  EXPECT_TRUE(path_is_silent({}));
  EXPECT_TRUE(path_is_silent({{S::kUnnamed, "", 0}}));
  EXPECT_FALSE(path_is_silent({{S::kIndex, "", 0}}));
}

TEST(JsonReader, TrackedPathPointsAtTheInnermostFailingValue) {
  // With path tracking on, failed_path lists the steps down to the innermost value that failed:
  // key a, index 1, key b. The message itself carries no position.
  JsonReader reader(R"({"a":[1,{"b":tru}]})", /*track_path=*/true);
  auto v = reader.read_any();
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(path_text(reader.failed_path()), "a[1].b");
  EXPECT_EQ(v.error().message, "expected ident");
}

}  // namespace
}  // namespace quor::canonical
