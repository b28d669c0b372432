#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical/json.h"

// Blocking HTTPS requests to GitHub. No client object and nothing cached: every call opens
// its own connection, performs one request (plus the redirects it follows) and returns the
// parsed answer or an error text that operators may read; no text ever holds a token.
//
// Rules of every call:
// - Only "https://" URLs are requested; plain "http://" only on a loopback host while a test
//   base is in effect (base_url.h). A redirect to any other URL is refused.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed here, at most 5, and the
//   followed requests never carry the Authorization header. 303, and 301/302 after a POST,
//   continue as a GET without the body; the others keep method and body.
// - No proxy, whatever the environment says; gzip (and whatever else the client decodes) is
//   accepted and decoded before the body is read.
// - A connect time-out of 30 s and a total time-out for the whole call, redirects included,
//   because some callers hold the runtime lock across the call.
namespace quor::github {

inline constexpr std::chrono::milliseconds kConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kTotalTimeout{60'000};
inline constexpr int kMaxRedirects = 5;
inline constexpr std::string_view kUserAgent = "zoltware";

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpCall {
  std::string method;               // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string url;                  // absolute
  std::vector<HttpHeader> headers;  // sent in this order after the client's own
  std::optional<std::string> body;  // its Content-Type is among `headers`
  std::chrono::milliseconds timeout = kTotalTimeout;
};

struct HttpAnswer {
  int status = 0;
  std::string url;                       // of the last request made
  std::optional<std::string> first_url;  // the original URL, when a redirect was followed
  std::string body;                      // decoded
};

// Performs `call`, following redirects as above. Fails only on transport failures (the text
// starts with the URL, ": " and what went wrong) and refused URLs; any status is an answer.
// A header value holding CR, LF or NUL is refused without naming the value.
std::expected<HttpAnswer, std::string> perform_http(HttpCall call);

// "{url}: status code {n}", then " (redirected from {first})" when redirected. The answer's
// body is deliberately left out: GitHub's own messages never reach the text.
std::string status_error_text(const HttpAnswer& answer);

// The body as JSON with the project's reader, after invalid UTF-8 was replaced by U+FFFD;
// "Failed to read JSON: " and the reader's message (with line and column) when it is not.
std::expected<records::Json, std::string> read_json_text(std::string_view body);

// The headers of every GitHub REST request, in this order: Authorization "Bearer {token}",
// Accept "application/vnd.github+json", User-Agent "zoltware".
std::vector<HttpHeader> github_headers(std::string_view token);

// One GitHub REST request; `body`, when given, is sent as compact JSON with Content-Type
// application/json. Any status is an answer: the caller interprets it.
std::expected<HttpAnswer, std::string> github_request(std::string_view method, std::string url,
                                                      std::string_view token,
                                                      const records::Json* body = nullptr);

// GET; a final status of 400 or above fails with status_error_text, any other status reads
// the body as JSON.
std::expected<records::Json, std::string> github_get_json(std::string url, std::string_view token);
// The same request, made with a user or development token.
std::expected<records::Json, std::string> github_user_get_json(std::string url,
                                                               std::string_view token);
// POST, PUT or PATCH with a JSON body; answered like github_get_json.
std::expected<records::Json, std::string> github_send_json(std::string_view method, std::string url,
                                                           std::string_view token,
                                                           records::Json body);
// DELETE; the body of a successful answer is not read.
std::expected<void, std::string> github_delete(std::string url, std::string_view token);

// A form POST to one of GitHub's web endpoints (no Authorization; Accept "application/json",
// User-Agent "zoltware", Content-Type application/x-www-form-urlencoded). `fields` are sent in
// their order, names and values percent-encoded. A status outside 200..299 fails with
// status_error_text; the body is read as JSON.
std::expected<records::Json, std::string> github_web_post_form(
    std::string url, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace quor::github
