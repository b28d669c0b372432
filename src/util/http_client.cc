/*
 * Performs one HTTP or HTTPS call through libcurl and follows redirects by hand, so that every hop
 * is checked again. perform_http checks the headers and the URL against the policy, then loops. In
 * each pass, perform_once runs a single request on a fresh easy handle, with a cap on the body and
 * the time left before one shared deadline. perform_http then decides whether the answer is final
 * or a redirect to follow, rechecking the target, dropping Authorization and possibly switching to
 * GET. is_loopback_host and is_unspecified_address classify host texts without resolving names.
 */
#include "util/http_client.h"

#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <memory>
#include <mutex>

#include "util/ascii.h"

namespace quor::util {

void ensure_curl_initialised() {
  static std::once_flag once;
  // curl_global_init must not run concurrently, so call_once runs it once even when several
  // threads make the first call together.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

using Clock = std::chrono::steady_clock;

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

// Holds the body up to cap bytes; over_cap tells a cap overflow apart from other failures, since
// both make curl_easy_perform fail.
struct BodySink {
  std::string body;
  size_t cap = 0;
  bool over_cap = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  const size_t n = size * count;
  // E.g. with cap 1000, 900 bytes held and a 200-byte chunk: 1100 > 1000, so the whole chunk is
  // refused.
  if (sink->body.size() + n > sink->cap) {
    sink->over_cap = true;
    return 0;  // makes libcurl stop with a write error
  }
  sink->body.append(data, n);
  return n;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  // Any failure, including a part the URL lacks, gives the empty string, which matches no allowed
  // scheme and no loopback host.
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

bool url_allowed(const UrlPolicy& policy, const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const std::string scheme = url_part(handle.get(), CURLUPART_SCHEME);
  // HTTPS is allowed to any host; plain HTTP only when the policy allows it everywhere, or on
  // loopback when http_on_loopback is set.
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  if (policy.http_anywhere) return true;
  return policy.http_on_loopback && is_loopback_host(url_part(handle.get(), CURLUPART_HOST));
}

std::string_view refusal_reason(const UrlPolicy& policy) {
  // http_on_loopback alone still reports "only HTTPS URLs", since other hosts are refused plain
  // HTTP.
  if (policy.http_anywhere) return "only HTTP and HTTPS URLs";
  return "only HTTPS URLs";
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool has_control_byte(std::string_view value) {
  // The length 3 keeps the NUL in the set; CR, LF or NUL in a header could split it into extra
  // lines.
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// `lower_name` in lower case; header names compare without case.
void drop_header(std::vector<HttpHeader>& headers, std::string_view lower_name) {
  // Each name is lowered before comparing, so "Authorization" and "AUTHORIZATION" are both
  // removed.
  std::erase_if(headers,
                [&](const HttpHeader& h) { return ascii_lower_copy(h.name) == lower_name; });
}

struct HopResult {
  long status = 0;
  std::string body;
  std::optional<std::string> location;  // absolute, when the answer named one
};

// One request on a fresh handle, without following anything.
std::expected<HopResult, std::string> perform_once(const HttpCall& call,
                                                   std::chrono::milliseconds timeout) {
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(call.url + ": failed to create the HTTP client");
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  BodySink sink;
  sink.cap = call.body_cap;

  HeaderList headers;
  const auto append_line = [&](const std::string& line) {
    // On success the list head is returned; releasing first keeps reset from freeing a list that
    // is still in use, and on failure the old list stays owned.
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return false;
    headers.release();
    headers.reset(grown);
    return true;
  };
  for (const HttpHeader& header : call.headers) {
    if (!append_line(header.name + ": " + header.value)) {
      return std::unexpected(call.url + ": out of memory");
    }
  }
  // Send the body at once instead of waiting for "100 Continue" on large bodies.
  if (call.body && !append_line("Expect:")) return std::unexpected(call.url + ": out of memory");

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // Stops libcurl from using signals for its timeouts, which would disturb other threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects go back to perform_http, so each target passes url_allowed and the header stripping.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  // An empty proxy plus NOPROXY "*" disregards proxy environment variables, so the request goes
  // straight to the host that url_allowed checked.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  // Only the encodings decoded here are advertised.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip, deflate");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kHttpConnectTimeout.count()));
  // timeout is what remains of the call's single deadline, so all hops together stay within
  // call.timeout.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  if (call.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    // With POSTFIELDS set libcurl sends POST; CUSTOMREQUEST renames it, e.g. PUT with a body.
    if (call.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (call.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  // Checked before the code: a cap overflow shows as a curl write error, and this message is
  // clearer.
  if (sink.over_cap) {
    return std::unexpected(call.url + ": the answer is larger than " +
                           std::to_string(call.body_cap) + " bytes");
  }
  if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return std::unexpected(call.url + ": " + detail);
  }
  HopResult result;
  result.body = std::move(sink.body);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  char* location = nullptr;
  // With FOLLOWLOCATION off, libcurl still reports the Location target resolved against the
  // current URL; it stays empty when no Location was sent.
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    result.location = location;
  }
  return result;
}

// The digit check before from_chars refuses "+1" or " 1"; with at most three digits no overflow
// can occur. E.g. "256" fails the range, "0127" the length.
bool is_number_in(std::string_view text, size_t max_digits, unsigned lo, unsigned hi) {
  if (text.empty() || text.size() > max_digits) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value >= lo && value <= hi;
}

}  // namespace

bool is_loopback_host(std::string_view host) {
  // "LocalHost" matches too, as host names ignore case.
  if (ascii_lower_copy(host) == "localhost" || host == "[::1]") return true;
  // Exactly four decimal octets, the first 127.
  size_t start = 0;
  for (int octet = 0; octet < 4; ++octet) {
    // The last octet runs to the end, so "127.0.0.1.5" leaves "1.5", which fails the digit check.
    const size_t dot = octet < 3 ? host.find('.', start) : host.size();
    if (dot == std::string_view::npos) return false;
    const std::string_view part = host.substr(start, dot - start);
    if (!is_number_in(part, 3, 0, 255)) return false;
    if (octet == 0 && part != "127") return false;
    start = dot + 1;
  }
  return true;
}

bool is_unspecified_address(std::string_view host) {
  // Brackets are removed so that the URL form "[::]" parses as an address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.find('\0') != std::string_view::npos) return false;
  const std::string name(host);
  addrinfo hints{};
  // Only literal addresses parse; any name fails here and gives false.
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return false;
  // Starts true only when there is at least one entry; any entry that is not an unspecified
  // address makes it false.
  bool unspecified = found != nullptr;
  for (const addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    if (entry->ai_family == AF_INET) {
      const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
      unspecified = unspecified && address->sin_addr.s_addr == htonl(INADDR_ANY);
    } else if (entry->ai_family == AF_INET6) {
      const in6_addr& address = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr)->sin6_addr;
      // An IPv6 socket bound to the IPv4-mapped form of 0.0.0.0 listens on every IPv4 address.
      const bool mapped_any = IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == 0 &&
                              address.s6_addr[13] == 0 && address.s6_addr[14] == 0 &&
                              address.s6_addr[15] == 0;
      unspecified = unspecified && (IN6_IS_ADDR_UNSPECIFIED(&address) || mapped_any);
    } else {
      unspecified = false;
    }
  }
  ::freeaddrinfo(found);
  return unspecified;
}

std::expected<HttpAnswer, std::string> perform_http(HttpCall call) {
  ensure_curl_initialised();
  for (const HttpHeader& header : call.headers) {
    if (has_control_byte(header.name) || has_control_byte(header.value)) {
      return std::unexpected(call.url + ": header " + header.name +
                             " holds a line break or NUL and was not sent");
    }
  }
  if (!url_allowed(call.policy, call.url)) {
    return std::unexpected(call.url + ": refused: " + std::string(refusal_reason(call.policy)) +
                           " are requested");
  }
  // One deadline for all hops; the time left is worked out again before each hop.
  const Clock::time_point deadline = Clock::now() + call.timeout;
  HttpAnswer answer;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // E.g. a timeout of 5000 ms with a first hop of 4200 ms leaves 800 ms for the second.
    if (left.count() <= 0) return std::unexpected(call.url + ": timed out");
    auto hop = perform_once(call, left);
    if (!hop) return std::unexpected(std::move(hop.error()));
    // Any non-redirect status, or a redirect without Location, is final; the caller judges the
    // status, e.g. with status_error_text.
    if (!is_redirect_status(hop->status) || !hop->location) {
      answer.status = static_cast<int>(hop->status);
      answer.url = std::move(call.url);
      answer.body = std::move(hop->body);
      return answer;
    }
    if (call.max_redirects == 0) {
      return std::unexpected(call.url + ": refused to follow a redirect to " + *hop->location);
    }
    // redirects counts the hops already followed; with max_redirects 3, the fourth redirect answer
    // is refused here.
    if (redirects == call.max_redirects) {
      return std::unexpected(call.url + ": too many redirects (redirected from " +
                             answer.first_url.value_or(call.url) + ")");
    }
    if (!url_allowed(call.policy, *hop->location)) {
      return std::unexpected(call.url + ": refused to follow a redirect to " + *hop->location +
                             ": " + std::string(refusal_reason(call.policy)) + " are followed");
    }
    // Only the first URL is kept, for messages about later hops.
    if (!answer.first_url) answer.first_url = call.url;
    // Credentials were meant for the first host only; a redirect never carries them.
    drop_header(call.headers, "authorization");
    // 303 turns every method but HEAD into GET; 301 and 302 change only POST; 307 and 308 keep the
    // method and body.
    const bool to_get = hop->status == 303
                            ? call.method != "HEAD"
                            : (hop->status == 301 || hop->status == 302) && call.method == "POST";
    if (to_get) {
      call.method = "GET";
      call.body.reset();
      // Content-Type described the body just dropped.
      drop_header(call.headers, "content-type");
    }
    call.url = std::move(*hop->location);
  }
}

std::string status_error_text(const HttpAnswer& answer) {
  std::string text = answer.url + ": status code " + std::to_string(answer.status);
  if (answer.first_url) text += " (redirected from " + *answer.first_url + ")";
  return text;
}

}  // namespace quor::util
