#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

// One streamed HTTP GET whose body goes straight to a file descriptor, never into memory.
// Redirects are followed here, by hand: at most `max_redirects`, each to an https:// address
// (plain http:// only from a loopback http:// address to another loopback one, for tests),
// never with credentials and never through a proxy, whatever the environment says.
namespace quor::explain {

struct StreamPolicy {
  int max_redirects = 5;
  long connect_timeout_seconds = 30;
  // A transfer slower than this many bytes per second for this long is abandoned.
  long low_speed_bytes_per_second = 1024;
  long low_speed_seconds = 60;
};

enum class StreamFailure {
  kRequest,  // no connection, time-out, too slow, too many redirects, refused URL, error status
  kOpen,     // the sink could not be opened (its own text)
  kWrite,    // writing the body failed (the system's text)
};

struct StreamError {
  StreamFailure kind;
  std::string text;
};

// Called once, when the final answer has a 2xx status and before its first body byte: gives
// the descriptor to write to, or an error that ends the transfer.
using OpenSink = std::function<std::expected<int, std::string>()>;

// GETs `url`; on success gives the number of body bytes written. A body shorter than its
// Content-Length is a request failure.
std::expected<uint64_t, StreamError> stream_get(const std::string& url, const StreamPolicy& policy,
                                                const OpenSink& open_sink);

// True for 127.0.0.0/8, "localhost" and ::1.
bool is_loopback_host(std::string_view host);
// "https" URLs, and "http" ones on a loopback host; nothing else (no user info either).
bool is_allowed_start_url(std::string_view url);
// A redirect from `from` to `to` is followed when `to` is https://, or when both are http://
// on loopback hosts; never to an address that carries credentials.
bool is_allowed_redirect(std::string_view from, std::string_view to);

}  // namespace quor::explain
