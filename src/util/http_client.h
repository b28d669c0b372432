#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Blocking HTTP(S) requests on libcurl. No client object and nothing cached: every call opens
// its own connection, performs one request (plus the redirects it follows) and returns the
// answer or an error text that operators may read.
//
// Rules of every call:
// - The call's UrlPolicy says which URLs may be requested, the first one and every redirect
//   target alike. A URL outside it is refused before anything is sent.
// - Redirects (301, 302, 303, 307, 308 with a Location) are followed here, up to the call's
//   limit, and the followed requests never carry the Authorization header. 303, and 301/302
//   after a POST, continue as a GET without the body; the others keep method and body.
// - No proxy, whatever the environment says; gzip and deflate are accepted and decoded before
//   the body is read. An answer body larger than the call's cap fails the call.
// - A connect time-out and a total time-out for the whole call, redirects included.
namespace quor::util {

inline constexpr std::chrono::milliseconds kHttpConnectTimeout{30'000};
inline constexpr std::chrono::milliseconds kHttpTotalTimeout{60'000};
inline constexpr int kHttpMaxRedirects = 5;
inline constexpr size_t kHttpBodyCap = 32 * 1024 * 1024;  // bytes, after decoding

struct HttpHeader {
  std::string name;
  std::string value;
};

// The URLs a call may reach.
struct UrlPolicy {
  // Plain http:// to a loopback host (127.0.0.0/8, localhost, [::1]); https:// is always allowed.
  bool http_on_loopback = false;
  // Plain http:// to any host.
  bool http_anywhere = false;
};

struct HttpCall {
  std::string method;               // "GET", "POST", "PUT", "PATCH" or "DELETE"
  std::string url;                  // absolute
  std::vector<HttpHeader> headers;  // sent in this order after the client's own
  std::optional<std::string> body;  // its Content-Type is among `headers`
  std::chrono::milliseconds timeout = kHttpTotalTimeout;
  UrlPolicy policy;
  // At most this many redirects are followed; with 0 a redirect fails the call, so a body is
  // never re-sent to another URL.
  int max_redirects = kHttpMaxRedirects;
  size_t body_cap = kHttpBodyCap;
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
// body is deliberately left out: a server's own messages never reach the text.
std::string status_error_text(const HttpAnswer& answer);

// libcurl's global set-up, done once per process before the first handle; every other user of
// libcurl calls it too.
void ensure_curl_initialised();

// True for "localhost" (any letter case), "[::1]" and dotted-decimal addresses in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);

// True for every spelling of the IPv4 or IPv6 unspecified address ("0.0.0.0", "0", "::",
// "::0", "0:0:0:0:0:0:0:0", "[::]", "::ffff:0.0.0.0", ...): whatever the system's resolver reads
// as that address when it is given a numeric host, as a listening socket is bound. Names are not
// looked up.
bool is_unspecified_address(std::string_view host);

}  // namespace quor::util
