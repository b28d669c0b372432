/*
 * Checks the URL text that decides where GitHub requests go. parse_test_base accepts only a
 * plain-HTTP loopback base. web_base_for_host builds an HTTPS web base from a host with an
 * optional port. github_api_url joins the configured API base with a path. The anonymous-namespace
 * helpers test characters and port ranges on string views without allocating, and split_authority
 * serves both parsers.
 */
#include "github/base_url.h"

#include <charconv>

#include "util/http_client.h"

namespace quor::github {
namespace {

bool is_digits(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal number in [lo, hi] of at most `max_digits` digits.
bool is_number_in(std::string_view text, size_t max_digits, unsigned lo, unsigned hi) {
  // The five-digit cap keeps the value well inside unsigned range, so from_chars cannot overflow
  // and its result is not checked. For example, "00080" passes and reads as 80.
  if (!is_digits(text) || text.size() > max_digits) return false;
  unsigned value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value >= lo && value <= hi;
}

// "0" and "65536" fail the range; "8080" passes.
bool is_port(std::string_view text) { return is_number_in(text, 5, 1, 65535); }

// Splits "host[:port]" (IPv6 in brackets); false when the port part is malformed.
bool split_authority(std::string_view authority, std::string_view& host) {
  size_t host_end = authority.size();
  // A bracketed IPv6 host contains colons itself, so the host ends at the closing bracket, not the
  // first colon. For example, "[::1]:8080" gives host "[::1]" and rest ":8080".
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host_end = close + 1;
  } else {
    // Without brackets the first colon ends the host; with none, the whole authority is the host.
    host_end = authority.find(':');
    if (host_end == std::string_view::npos) host_end = authority.size();
  }
  host = authority.substr(0, host_end);
  const std::string_view rest = authority.substr(host_end);
  if (rest.empty()) return true;
  // "host:" fails, because is_digits rejects the empty port. Text after a bracket that does not
  // start with ':', as in "[::1]x", fails too.
  return rest.front() == ':' && is_port(rest.substr(1));
}

// Letters, digits, "-" and "." only, as a DNS name or a dotted address is written.
bool is_plain_host_name(std::string_view host) {
  if (host.empty()) return false;
  for (const char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> parse_test_base(std::string_view value) {
  static constexpr std::string_view kScheme = "http://";
  std::string_view text = value;
  if (!text.starts_with(kScheme)) return std::nullopt;
  if (text.ends_with('/')) text.remove_suffix(1);
  const std::string_view authority = text.substr(kScheme.size());
  // Rejecting these characters means nothing follows the authority, so the host checked below is
  // the full remainder of the URL.
  if (authority.find_first_of("/?#@\\ ") != std::string_view::npos) return std::nullopt;
  std::string_view host;
  // A malformed port or a non-loopback host both yield nothing.
  if (!split_authority(authority, host) || !util::is_loopback_host(host)) return std::nullopt;
  return std::string(text);
}

std::string web_base_for_host(std::optional<std::string_view> host) {
  if (host) {
    std::string_view name;
    // Brackets are not plain host characters, so a bracketed IPv6 web host falls back to the
    // default.
    if (split_authority(*host, name) && is_plain_host_name(name))
      return "https://" + std::string(*host);
  }
  return "https://" + std::string(kDefaultGithubWebHost);
}

std::string github_api_url(const GithubConfig& github, std::string_view path_and_query) {
  return github.api_base + std::string(path_and_query);
}

}  // namespace quor::github
