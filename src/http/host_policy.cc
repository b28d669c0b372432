/*
 * Decides which Host values a request may name. allow, allow_url_host and allow_list all reduce
 * their input through host_of_authority, then store the host lower-cased and without duplicates.
 * allows applies the same reduction to the request's authority. It admits every authority once
 * any_ is set, and otherwise loopback hosts and listed ones. misdirected_host builds the 421
 * refusal, and is_host_check_exempt names the requests that skip the check.
 */
#include "http/host_policy.h"

#include <algorithm>

#include "util/ascii.h"
#include "util/http_client.h"

namespace quor::http {
namespace {

// Longest host shown in a refusal; DNS names end at 253 bytes.
constexpr size_t kShownHostBytes = 255;

// True for empty text, so an authority such as "host:" with an empty port still passes the port
// check.
bool is_digits(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The characters of a registered name or an IPv4 address (unreserved, sub-delims and
// percent-encoding).
bool is_reg_name(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
  });
}

// Only hex digits, colons and dots are accepted, so "%" is refused and an address carrying a zone
// identifier is not a host.
bool is_ipv6_text(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

std::string_view trim_white(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

HostPolicy HostPolicy::any_host() {
  HostPolicy policy;
  policy.any_ = true;
  return policy;
}

void HostPolicy::allow(std::string_view host) {
  host = trim_white(host);
  if (host == "*") {
    any_ = true;
    return;
  }
  // An IPv6 address may be listed without its brackets.
  std::string bracketed;
  // "::1" has two colons and becomes "[::1]"; "name:8080" has one and is read as a name with a
  // port.
  if (std::count(host.begin(), host.end(), ':') > 1 && !host.starts_with('[')) {
    bracketed += '[';
    bracketed += host;
    bracketed += ']';
    // host now views `bracketed`, which lives until the function returns.
    host = bracketed;
  }
  // The port is dropped here: "Example.com:8443" is stored as "example.com".
  const std::optional<std::string_view> name = host_of_authority(host);
  if (!name) return;
  std::string lowered = util::ascii_lower_copy(*name);
  if (std::find(hosts_.begin(), hosts_.end(), lowered) == hosts_.end()) {
    hosts_.push_back(std::move(lowered));
  }
}

void HostPolicy::allow_url_host(std::string_view url) {
  if (const auto host = host_of_url(url)) allow(*host);
}

void HostPolicy::allow_list(std::string_view list) {
  while (true) {
    // An empty list, or a trailing comma, gives allow an empty entry, which adds nothing.
    const size_t comma = list.find(',');
    allow(list.substr(0, comma));
    if (comma == std::string_view::npos) return;
    list.remove_prefix(comma + 1);
  }
}

bool HostPolicy::allows(std::string_view authority) const {
  // With any_ set, even an authority that is no host form is served.
  if (any_) return true;
  const std::optional<std::string_view> host = host_of_authority(authority);
  if (!host) return false;
  // Loopback hosts are served before the list is consulted, so an empty list still admits them.
  if (util::is_loopback_host(*host)) return true;
  const std::string lowered = util::ascii_lower_copy(*host);
  return std::find(hosts_.begin(), hosts_.end(), lowered) != hosts_.end();
}

std::optional<std::string_view> host_of_authority(std::string_view authority) {
  std::string_view host;
  std::string_view rest;
  // "[::1]:8080" gives close 4, host "[::1]" with its brackets, and rest ":8080".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!is_ipv6_text(authority.substr(1, close - 1))) return std::nullopt;
    host = authority.substr(0, close + 1);
    rest = authority.substr(close + 1);
  } else {
    // "example.com:80" gives host "example.com" and rest ":80". A bare "::1" gives an empty host,
    // which is_reg_name refuses.
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : authority.substr(colon);
    if (!is_reg_name(host)) return std::nullopt;
  }
  if (!rest.empty() && (rest.front() != ':' || !is_digits(rest.substr(1)))) return std::nullopt;
  return host;
}

std::optional<std::string_view> host_of_url(std::string_view url) {
  size_t scheme = 0;
  if (util::ascii_lower_copy(url.substr(0, 7)) == "http://") scheme = 7;
  if (util::ascii_lower_copy(url.substr(0, 8)) == "https://") scheme = 8;
  if (scheme == 0) return std::nullopt;
  const std::string_view rest = url.substr(scheme);
  return host_of_authority(rest.substr(0, rest.find_first_of("/?#")));
}

bool is_host_check_exempt(std::string_view method, std::string_view path) {
  // The webhook is exempt only for POST, and the GitHub callback is not exempt here.
  return path == "/healthz" || path == "/readyz" ||
         (method == "POST" && path == "/api/github/webhook");
}

Response misdirected_host(std::string_view authority) {
  // Falls back to the whole authority when it is no host form, so the refusal still names what was
  // sent.
  const std::string_view host = host_of_authority(authority).value_or(authority);
  std::string shown;
  // Space, control bytes, DEL and bytes with the high bit set all become "?", whether char is
  // signed or not.
  for (const char c : host.substr(0, kShownHostBytes)) shown += c > ' ' && c < 0x7f ? c : '?';
  if (host.size() > kShownHostBytes) shown += "...";
  return error_response(
      421, "Host " + shown + " is not served here; set QUOR_ALLOWED_HOSTS to allow it.");
}

}  // namespace quor::http
