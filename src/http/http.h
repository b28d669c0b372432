#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical/json.h"
#include "util/ascii.h"

// The framework-free request and response that every handler sees, so that handlers are
// tested without sockets; plus the small readers and answers shared by the routes.
namespace quor::http {

// Header fields in arrival order; names compare without regard to ASCII letter case and a
// name may repeat.
class Headers {
 public:
  // Appends a field, keeping any earlier one of the same name.
  void add(std::string name, std::string value);
  // Replaces every field of that name by one.
  void set(std::string_view name, std::string value);
  // The first value of the name, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

using util::equals_ignoring_ascii_case;

struct Request {
  std::string method;  // as sent, case-sensitive ("GET", "HEAD", ...)
  std::string path;    // the request target before "?", still percent-encoded
  std::string query;   // the request target after the first "?", raw; empty when none
  // Path parameters of the matched route, percent-decoded, by name (without the colon).
  std::map<std::string, std::string, std::less<>> params;
  Headers headers;
  std::string body;  // the body bytes, at most the server's body limit
  std::string peer;  // the client's address "ip:port"; empty outside the server

  // A request for `target` ("/path?query"), as the server builds it.
  static Request from_target(std::string method, std::string_view target);

  // The decoded path parameter, or nothing when the route has no such parameter.
  std::optional<std::string_view> param(std::string_view name) const;
};

// A body too large to hold at once, produced a piece at a time: each call appends the next
// piece to `out` and answers true while more follows, false with the last piece; an error ends
// the connection with the answer cut short (the status was sent already).
using BodyStream = std::function<std::expected<bool, std::string>(std::string& out)>;

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // When set, the body instead of `body`: the server calls it on a worker thread, a piece
  // after the one before has been sent, and sends the pieces as they come (chunked; to an
  // HTTP/1.0 client, up to the end of the connection).
  BodyStream body_stream;
};

// The whole body of `response`: `body`, or every piece of its stream (which is used up).
std::expected<std::string, std::string> whole_body(Response& response);

inline constexpr std::string_view kJsonContentType = "application/json";
inline constexpr std::string_view kTextContentType = "text/plain; charset=utf-8";

// `value` written compactly (keys in bytewise order) with content type application/json.
Response json_response(int status, const canonical::Json& value);

// The routes' error convention: {"error": text} as JSON.
Response error_response(int status, std::string_view text);

// A plain-text answer (text/plain; charset=utf-8).
Response text_response(int status, std::string_view text);

// An answer with no body and no content type.
Response empty_response(int status);

// Percent-decoding: "%" and two hex digits (either case) become that byte; a "%" without two
// hex digits after it stays as it is. With `plus_as_space`, "+" becomes a space. The result
// is bytes: it may not be valid UTF-8.
std::string percent_decode(std::string_view text, bool plus_as_space);

// One field of a query-string record.
struct QueryField {
  std::string_view name;
  bool required = false;
};

// The values of a query-string record, in the order of its fields; nothing for an absent
// optional field.
using QueryValues = std::vector<std::optional<std::string>>;

// Reads a query string ("a=1&b=x+y") as the record `fields`. Names and values are
// percent-decoded with "+" as a space, and bytes that are not valid UTF-8 become U+FFFD.
// Names that are not fields are ignored; a pair without "=" has the empty value. Refusals,
// as a 400 plain-text answer: a field given twice (at once, as it is met), then the first
// required field that did not come.
std::expected<QueryValues, Response> read_query_record(std::string_view query,
                                                       std::span<const QueryField> fields);

// The query string as a map from decoded name to decoded value; a name given twice keeps its
// later value. Never refuses.
std::map<std::string, std::string> read_query_map(std::string_view query);

}  // namespace quor::http
