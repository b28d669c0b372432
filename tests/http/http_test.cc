/*
 * Checks the HTTP helper layer through its public calls: the case-insensitive Headers store,
 * splitting a request target into path and query, building JSON, error and text responses,
 * percent-decoding, and reading a query string either into a fixed record of declared fields or
 * into a map. Each test builds its inputs directly and compares the exact strings and statuses
 * produced, so the expected bodies are also the bytes a client would see. The record reader's
 * refusals are checked to be 400 plain-text responses whose wording names the first offending
 * field.
 */
#include "http/http.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::http {
namespace {

// add keeps both spellings as separate fields and get returns the first one added; set then
// replaces every matching field with a single one, so the count drops from 2 to 1. A near spelling
// of the name is not found.
TEST(HttpTest, HeadersAreCaseInsensitiveAndKeepRepeats) {
  Headers headers;
  headers.add("Authorization", "Basic first");
  headers.add("AUTHORIZATION", "Basic second");
  EXPECT_EQ(headers.get("authorization"), "Basic first");
  EXPECT_FALSE(headers.contains("authorisation"));
  headers.set("authorization", "x");
  ASSERT_EQ(headers.fields().size(), 1u);
  EXPECT_EQ(headers.get("Authorization"), "x");
}

// Only the first '?' splits path from query: later ones stay in the query, an encoded %3F stays
// undecoded in the path, and a trailing '?' gives an empty query.
TEST(HttpTest, FromTargetSplitsAtTheFirstQuestionMark) {
  const Request request = Request::from_target("GET", "/api/state?range=all&q=a?b");
  EXPECT_EQ(request.path, "/api/state");
  EXPECT_EQ(request.query, "range=all&q=a?b");
  EXPECT_EQ(Request::from_target("GET", "/a%3Fb").path, "/a%3Fb");
  EXPECT_EQ(Request::from_target("GET", "/x?").query, "");
}

TEST(HttpTest, JsonAndErrorAnswersAreCompactWithSortedKeys) {
  // The keys are given as zeta then alpha but come out sorted and without whitespace, with null
  // and booleans written as JSON literals.
  const Response json =
      json_response(201, canonical::Json{{"zeta", 1}, {"alpha", {true, nullptr}}});
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.headers.get("Content-Type"), "application/json");
  EXPECT_EQ(json.body, R"({"alpha":[true,null],"zeta":1})");

  // The message is placed under an "error" key with its quotes escaped, and the header lookup in
  // lowercase finds the Content-Type field.
  const Response error = error_response(404, "attempt \"a\" is not in escrow");
  EXPECT_EQ(error.status, 404);
  EXPECT_EQ(error.headers.get("content-type"), "application/json");
  EXPECT_EQ(error.body, R"({"error":"attempt \"a\" is not in escrow"})");

  const Response text = text_response(413, "too big");
  EXPECT_EQ(text.headers.get("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(text.body, "too big");
}

TEST(HttpTest, PercentDecode) {
  struct Case {
    std::string text;
    bool plus_as_space;
    std::string decoded;
  };
  // plus_as_space changes only a literal '+': an encoded %2B stays a plus in either mode. Hex
  // digits match in either case, and decoded bytes are not checked as UTF-8, so %ff gives a raw
  // byte and %00 a NUL. A '%' without two hex digits after it is copied as written and scanning
  // resumes at the next byte, so "%%41" gives "%A".
  const Case kCases[] = {
      {"a%20b", false, "a b"},
      {"%2f%2F", false, "//"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2B", true, "+"},
      {"%C3%A9", false, "\u00e9"},
      {"%ff", false, "\xff"},
      {"%00", false, std::string(1, '\0')},
      // Not an escape: kept as written.
      {"%", false, "%"},
      {"%4", false, "%4"},
      {"%zz", false, "%zz"},
      {"%%41", false, "%A"},
      {"100%", false, "100%"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(percent_decode(c.text, c.plus_as_space), c.decoded) << c.text;
  }
}

// The second member marks a field as required; the health fields leave it at its default and are
// reported as nullopt when absent.
constexpr QueryField kCallbackFields[] = {{"code", true}, {"state", true}};
constexpr QueryField kHealthFields[] = {{"project_id"}, {"canary_id"}};

TEST(HttpTest, QueryRecordReadsDecodedFieldsAndIgnoresOthers) {
  // Values come back in declaration order, not query order, with '+' read as a space and escapes
  // decoded. Undeclared names, even repeated ones such as x, and empty pairs are skipped.
  const auto values =
      read_query_record("state=s%2B1&x=1&x=2&code=a+b%21&&ignored", kCallbackFields);
  ASSERT_TRUE(values.has_value());
  EXPECT_EQ((*values)[0], "a b!");
  EXPECT_EQ((*values)[1], "s+1");

  // An absent optional field is nullopt, while one present with nothing after '=' is the empty
  // string.
  const auto optional = read_query_record("canary_id=&other=1", kHealthFields);
  ASSERT_TRUE(optional.has_value());
  EXPECT_EQ((*optional)[0], std::nullopt);
  EXPECT_EQ((*optional)[1], "");

  // A bare name without '=' counts as present with an empty value.
  const auto bare = read_query_record("project_id", kHealthFields);
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ((*bare)[0], "");

  // Bytes that are not UTF-8 become U+FFFD rather than refusing the request.
  const auto latin1 = read_query_record("project_id=caf%E9", kHealthFields);
  ASSERT_TRUE(latin1.has_value());
  EXPECT_EQ((*latin1)[0], "caf\ufffd");

  // An encoded name matches after decoding.
  const auto encoded_name = read_query_record("project%5Fid=p", kHealthFields);
  ASSERT_TRUE(encoded_name.has_value());
  EXPECT_EQ((*encoded_name)[0], "p");
}

TEST(HttpTest, QueryRecordRefusals) {
  struct Case {
    std::string query;
    std::string text;
  };
  // Fields are read in query order, so a duplicate is reported as soon as it is met; missing
  // fields are looked for only after the whole query, in declaration order. The last case shows
  // that names are compared after decoding, so st%61te clashes with state.
  const Case kCases[] = {
      {"code=a&state=s&code=b", "Failed to deserialize query string: duplicate field `code`"},
      // The duplicate is refused when met, before a missing field is looked for.
      {"state=s&state=t", "Failed to deserialize query string: duplicate field `state`"},
      {"error=access_denied&state=s", "Failed to deserialize query string: missing field `code`"},
      {"", "Failed to deserialize query string: missing field `code`"},
      {"code=c", "Failed to deserialize query string: missing field `state`"},
      {"code=c&st%61te=a&state=b", "Failed to deserialize query string: duplicate field `state`"},
  };
  for (const Case& c : kCases) {
    const auto values = read_query_record(c.query, kCallbackFields);
    ASSERT_FALSE(values.has_value()) << c.query;
    EXPECT_EQ(values.error().status, 400) << c.query;
    EXPECT_EQ(values.error().body, c.text) << c.query;
    EXPECT_EQ(values.error().headers.get("content-type"), "text/plain; charset=utf-8");
  }
  // A repeat is refused even for an optional field, and even when both values are the same.
  const auto repeated_optional = read_query_record("project_id=a&project_id=a", kHealthFields);
  ASSERT_FALSE(repeated_optional.has_value());
  EXPECT_EQ(repeated_optional.error().body,
            "Failed to deserialize query string: duplicate field `project_id`");
}

// Unlike the record reader, the map accepts repeats and keeps the later value; project and
// project_id are distinct keys, which gives 3 entries.
TEST(HttpTest, QueryMapKeepsTheLaterValue) {
  const auto map = read_query_map("project=a&project_id=x+y&project=b&flag");
  EXPECT_EQ(map.size(), 3u);
  EXPECT_EQ(map.at("project"), "b");
  EXPECT_EQ(map.at("project_id"), "x y");
  EXPECT_EQ(map.at("flag"), "");
  EXPECT_TRUE(read_query_map("").empty());
}

}  // namespace
}  // namespace quor::http
