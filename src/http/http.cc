/*
 * Implements the shared request and response types and the query-string readers. Headers keeps its
 * fields in a vector and searches it linearly without letter case. The response builders set the
 * status, the content type and the body. percent_decode feeds for_each_query_pair, which splits
 * the query and hands decoded, UTF-8-sanitized pairs to a visitor. read_query_record uses it for a
 * fixed list of fields with duplicate and required checks; read_query_map uses it to collect every
 * pair.
 */
#include "http/http.h"

#include "canonical/json_writer.h"
#include "util/utf8.h"

namespace quor::http {
namespace {

// -1 marks a byte that is no hex digit, so percent_decode leaves the "%" as it is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Calls visit(name, value) for each non-empty "&"-separated pair, both decoded to UTF-8.
template <typename Visit>
void for_each_query_pair(std::string_view query, Visit&& visit) {
  // "a=1&&b" yields "a=1", then an empty pair that is skipped, then "b" with the empty value.
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" gives name "a" and value "b=c".
    const size_t eq = pair.find('=');
    const std::string_view raw_name = pair.substr(0, eq);
    const std::string_view raw_value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // A false answer from visit ends the walk; later pairs are not decoded.
    if (!visit(util::sanitize_utf8(percent_decode(raw_name, true)),
               util::sanitize_utf8(percent_decode(raw_value, true)))) {
      return;
    }
  }
}

Response query_refusal(std::string_view reason) {
  return text_response(400, "Failed to deserialize query string: " + std::string(reason));
}

}  // namespace

void Headers::add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::set(std::string_view name, std::string value) {
  // Erases, then appends: the field moves to the end of the order, and its name takes the letter
  // case given here.
  std::erase_if(fields_,
                [&](const auto& field) { return equals_ignoring_ascii_case(field.first, name); });
  fields_.emplace_back(std::string(name), std::move(value));
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [field_name, value] : fields_) {
    if (equals_ignoring_ascii_case(field_name, name)) return value;
  }
  return std::nullopt;
}

Request Request::from_target(std::string method, std::string_view target) {
  Request request;
  request.method = std::move(method);
  // Only the first "?" splits: "/a?b?c" gives path "/a" and query "b?c"; "/a?" leaves the query
  // empty.
  const size_t question = target.find('?');
  request.path = std::string(target.substr(0, question));
  if (question != std::string_view::npos) request.query = std::string(target.substr(question + 1));
  return request;
}

std::optional<std::string_view> Request::param(std::string_view name) const {
  // The transparent comparator lets find take the string_view without building a string.
  const auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  return it->second;
}

Response json_response(int status, const canonical::Json& value) {
  Response response;
  response.status = status;
  response.headers.set("content-type", std::string(kJsonContentType));
  canonical::append_json_value(response.body, value);
  return response;
}

std::expected<std::string, std::string> whole_body(Response& response) {
  // Without a stream, the answer is a copy of `body`, and the response is left as it was.
  if (!response.body_stream) return response.body;
  std::string out;
  for (;;) {
    auto more = response.body_stream(out);
    // A piece's error ends the read at once, with the error's text.
    if (!more) return std::unexpected(more.error());
    if (!*more) break;
  }
  // The spent stream is cleared so that it is not called again.
  response.body_stream = nullptr;
  return out;
}

Response error_response(int status, std::string_view text) {
  return json_response(status, canonical::Json{{"error", std::string(text)}});
}

Response text_response(int status, std::string_view text) {
  Response response;
  response.status = status;
  response.headers.set("content-type", std::string(kTextContentType));
  response.body = std::string(text);
  return response;
}

Response empty_response(int status) {
  Response response;
  response.status = status;
  return response;
}

std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // A "%" needs two more bytes after it: a trailing "%4" stays as it is, while "%2f" gives
    // 2*16+15 = 47.
    if (c == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        // Together with the loop's increment, this skips the "%" and both digits.
        i += 2;
        continue;
      }
    }
    // A "+" that came from "%2B" took the decoding branch above, so it stays a "+" rather than
    // becoming a space.
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::expected<QueryValues, Response> read_query_record(std::string_view query,
                                                       std::span<const QueryField> fields) {
  // One slot per field, each empty until its name is met.
  QueryValues values(fields.size());
  std::optional<Response> refusal;
  for_each_query_pair(query, [&](std::string name, std::string value) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // Names are compared after decoding, so "%61" matches a field named "a".
      if (fields[i].name != name) continue;
      if (values[i]) {
        // The refusal is kept, and the false answer stops the walk at the first duplicate.
        refusal = query_refusal("duplicate field `" + name + "`");
        return false;
      }
      values[i] = std::move(value);
      break;
    }
    return true;
  });
  // A duplicate is reported before any missing field.
  if (refusal) return std::unexpected(std::move(*refusal));
  // Fields are checked in their declared order, so the first missing required field is the one
  // named.
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].required && !values[i]) {
      return std::unexpected(query_refusal("missing field `" + std::string(fields[i].name) + "`"));
    }
  }
  return values;
}

std::map<std::string, std::string> read_query_map(std::string_view query) {
  std::map<std::string, std::string> map;
  for_each_query_pair(query, [&](std::string name, std::string value) {
    // insert_or_assign keeps the later value: "a=1&a=2" maps "a" to "2".
    map.insert_or_assign(std::move(name), std::move(value));
    return true;
  });
  return map;
}

}  // namespace quor::http
