/*
 * Carries out one GET whose 2xx body is written straight to a descriptor, following redirects by
 * hand. Each URL is split by curl's URL parser into scheme, host and whether it carries a user or
 * password, and those parts decide which start addresses and redirect targets are allowed.
 * stream_get makes a fresh easy handle for each hop, with curl's own redirect following, proxies
 * and netrc turned off, and routes the body through on_body with a per-hop Transfer record.
 * on_body drops the bodies of non-2xx answers and opens the sink only on the first 2xx byte; a 2xx
 * answer with an empty body opens it after the transfer.
 */
#include "explain/http_stream.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include "explain/text_join.h"
#include "util/http_client.h"

namespace quor::explain {
namespace {

// One deleter covers both curl handle kinds, so each unique_ptr frees an easy handle or a URL
// handle with the matching cleanup call.
struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

struct UrlParts {
  std::string scheme;
  std::string host;
  bool has_credentials = false;
};

// Gives nothing when curl cannot parse the URL or yields no scheme or no host.
std::optional<UrlParts> parse_url(std::string_view url) {
  std::unique_ptr<CURLU, CurlFree> handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  // Copies one part into a std::string and frees curl's buffer; an absent part gives false rather
  // than an error.
  auto get = [&](CURLUPart part, std::string& out) {
    char* value = nullptr;
    if (curl_url_get(handle.get(), part, &value, 0) != CURLUE_OK || !value) return false;
    out = value;
    curl_free(value);
    return true;
  };
  if (!get(CURLUPART_SCHEME, parts.scheme) || !get(CURLUPART_HOST, parts.host)) return std::nullopt;
  std::string ignored;
  // A user name or a password alone is enough to mark the URL as carrying credentials.
  parts.has_credentials = get(CURLUPART_USER, ignored) || get(CURLUPART_PASSWORD, ignored);
  return parts;
}

bool loopback_http(const UrlParts& parts) {
  return parts.scheme == "http" && is_loopback_host(parts.host);
}

// Where one request's body goes: nowhere for redirects and error statuses, the sink for 2xx.
struct Transfer {
  CURL* handle = nullptr;
  const OpenSink* open_sink = nullptr;
  // fd stays -1 until the sink opens; sink_tried makes the sink be called at most once per hop, so
  // a failed open is not retried on later chunks.
  int fd = -1;
  bool sink_tried = false;
  // Carries the real cause out of the callback, since curl itself only sees CURL_WRITEFUNC_ERROR.
  std::optional<StreamError> failure;
  // Bytes handed to the sink, compared with the announced Content-Length once the hop ends.
  uint64_t written = 0;
};

// Returns whether a descriptor is available; after the first call it only repeats that first
// outcome.
bool open_if_needed(Transfer& t) {
  if (t.sink_tried) return t.fd >= 0;
  t.sink_tried = true;
  auto fd = (*t.open_sink)();
  if (!fd) {
    t.failure = StreamError{StreamFailure::kOpen, fd.error()};
    return false;
  }
  t.fd = *fd;
  return true;
}

// curl's write callback, where returning anything but `bytes` aborts the transfer. The status is
// looked up for each chunk, so a redirect's or an error's body is accepted and thrown away instead
// of reaching the sink.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200 || status >= 300) return bytes;  // a redirect's or an error's body: dropped
  if (!open_if_needed(t)) return CURL_WRITEFUNC_ERROR;
  // write may take fewer bytes than asked, so the loop advances by n until the whole chunk is out;
  // an interrupted call is retried, and any other error is recorded with the system's text.
  for (size_t done = 0; done < bytes;) {
    const ssize_t n = ::write(t.fd, data + done, bytes - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      t.failure = StreamError{StreamFailure::kWrite, std::strerror(errno)};
      return CURL_WRITEFUNC_ERROR;
    }
    done += static_cast<size_t>(n);
  }
  t.written += bytes;
  return bytes;
}

}  // namespace

// ::1 is matched here because curl returns an IPv6 host without brackets; every other form goes to
// the shared helper.
bool is_loopback_host(std::string_view host) {
  // The URL parser here gives an IPv6 host without its brackets.
  return host == "::1" || util::is_loopback_host(host);
}

// Credentials in the start URL are refused, even over https.
bool is_allowed_start_url(std::string_view url) {
  const auto parts = parse_url(url);
  if (!parts || parts->has_credentials) return false;
  return parts->scheme == "https" || loopback_http(*parts);
}

bool is_allowed_redirect(std::string_view from, std::string_view to) {
  const auto source = parse_url(from);
  const auto target = parse_url(to);
  if (!target || target->has_credentials) return false;
  return target->scheme == "https" || (source && loopback_http(*source) && loopback_http(*target));
}

std::expected<uint64_t, StreamError> stream_get(const std::string& start_url,
                                                const StreamPolicy& policy,
                                                const OpenSink& open_sink) {
  util::ensure_curl_initialised();
  auto request_error = [](std::string text) {
    return std::unexpected(StreamError{StreamFailure::kRequest, std::move(text)});
  };
  if (!is_allowed_start_url(start_url)) {
    return request_error("refused address " + start_url);
  }
  std::string url = start_url;
  // Each pass is one hop on a fresh handle; `redirects` counts the hops already taken.
  for (int redirects = 0;; ++redirects) {
    std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
    if (!handle) return request_error("cannot start the HTTP client");
    CURL* h = handle.get();
    Transfer transfer;
    transfer.handle = h;
    transfer.open_sink = &open_sink;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    // curl does not follow redirects, so each Location can be checked by is_allowed_redirect;
    // proxies and netrc are disabled so that the environment can neither reroute nor authenticate
    // the request.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
    // Stops curl from using signals for its time-outs, which matters when other threads are
    // running.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "zoltware");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, policy.connect_timeout_seconds);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, policy.low_speed_bytes_per_second);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, policy.low_speed_seconds);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
    const CURLcode code = curl_easy_perform(h);
    // A sink or write failure is checked first: curl reports it only as a write error, while the
    // Transfer holds its kind and text.
    if (transfer.failure) return std::unexpected(*transfer.failure);
    if (code != CURLE_OK) {
      return request_error(join_text(url, ": ", error[0] ? error : curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 300 && status < 400) {
      char* location = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
      if (!location)
        return request_error(join_text(url, ": status code ", status, " without a location"));
      // With max_redirects 5, five redirects are followed; a redirect answer on the sixth request
      // has redirects equal to 5 and fails here.
      if (redirects >= policy.max_redirects) {
        return request_error(join_text(url, ": more than ", policy.max_redirects, " redirects"));
      }
      const std::string next = location;
      if (!is_allowed_redirect(url, next)) {
        return request_error(join_text(url, ": redirect to a refused address ", next));
      }
      url = next;
      continue;
    }
    // Statuses below 200 and from 400 up fail here; on_body has already dropped their bodies.
    if (status < 200 || status >= 300) {
      return request_error(join_text(url, ": status code ", status));
    }
    // An empty 2xx body still makes a (empty) file.
    if (!open_if_needed(transfer)) return std::unexpected(*transfer.failure);
    // curl gives -1 when no Content-Length was announced, and then any length is accepted; an
    // announced 1000 with 800 written fails.
    curl_off_t expected = -1;
    curl_easy_getinfo(h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected);
    if (expected >= 0 && static_cast<uint64_t>(expected) != transfer.written) {
      return request_error(
          join_text(url, ": body of ", transfer.written, " bytes, ", expected, " announced"));
    }
    return transfer.written;
  }
}

}  // namespace quor::explain
