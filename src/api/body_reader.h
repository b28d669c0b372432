#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <utility>

#include "canonical/json_reader.h"
#include "http/http.h"
#include "http/http_server.h"
#include "records/codec.h"

// Reading a request's JSON body as one typed record, before any handler runs. A body that
// cannot be read is answered here in plain text, so a handler only ever sees a whole record.
namespace quor::api {

// The largest body read, in bytes (2 MiB): the server's limit, which refuses longer bodies
// before they are buffered; checked again here for requests that do not come through it.
inline constexpr size_t kBodyLimit = http::kRequestBodyLimit;

inline constexpr std::string_view kUnsupportedMediaType =
    "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kBodyTooLarge =
    "Failed to buffer the request body: length limit exceeded";
inline constexpr std::string_view kSyntaxPrefix = "Failed to parse the request body as JSON: ";
inline constexpr std::string_view kDataPrefix =
    "Failed to deserialize the JSON body into the target type: ";

// True for application/json and for any application/<name>+json, letter case ignored, with
// or without parameters (charset and the like).
bool is_json_content_type(std::string_view value);

// The refusal before parsing: 415 without a JSON Content-Type, 413 over the body limit.
std::optional<http::Response> refuse_before_parse(const http::Request& request);

// The refusal for a reader failure: 422 when the body is well-formed JSON that does not fit the
// record, 400 when it is malformed, and the failing value's path, text and position.
http::Response refuse_body(const records::TrackedJsonError& failure);

// Reads the body as the record R: the whole body must be that one value, with only white space
// after it ("trailing characters" otherwise).
template <records::Record R>
std::expected<R, http::Response> read_json_body(const http::Request& request) {
  if (auto refusal = refuse_before_parse(request)) return std::unexpected(std::move(*refusal));
  canonical::JsonReader reader(request.body, /*track_path=*/true);
  auto record = records::read_record<R>(reader);
  if (!record) {
    return std::unexpected(
        refuse_body(records::TrackedJsonError{reader.failed_path(), std::move(record.error())}));
  }
  if (auto end = reader.finish(); !end) {
    return std::unexpected(refuse_body(records::TrackedJsonError{{}, std::move(end.error())}));
  }
  return std::move(*record);
}

}  // namespace quor::api
