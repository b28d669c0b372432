#include "http/origin_policy.h"

#include <algorithm>
#include <charconv>

#include "http/host_policy.h"
#include "util/ascii.h"

namespace quor::http {
namespace {

// "scheme://host:port" for a lower-case scheme ("http" or "https") and a Host-style authority,
// the port written even when it is the default; nothing when the authority is not one.
std::optional<std::string> canonical_origin(std::string_view scheme, std::string_view authority) {
  const std::optional<std::string_view> host = host_of_authority(authority);
  if (!host) return std::nullopt;
  // host_of_authority has checked that whatever follows the host is ":" and digits.
  std::string_view port_text = authority.substr(host->size());
  if (!port_text.empty()) port_text.remove_prefix(1);
  unsigned port = scheme == "https" ? 443 : 80;
  if (!port_text.empty()) {
    const auto [end, error] =
        std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (error != std::errc() || end != port_text.data() + port_text.size() || port > 65535) {
      return std::nullopt;
    }
  }
  std::string origin(scheme);
  origin += "://";
  origin += util::ascii_lower_copy(*host);
  origin += ':';
  origin += std::to_string(port);
  return origin;
}

// The origin of "scheme://authority" followed by nothing, or by a path, query or fragment when
// `whole_url`.
std::optional<std::string> origin_of(std::string_view text, bool whole_url) {
  const size_t separator = text.find("://");
  if (separator == std::string_view::npos) return std::nullopt;
  const std::string scheme = util::ascii_lower_copy(text.substr(0, separator));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = text.substr(separator + 3);
  if (whole_url) authority = authority.substr(0, authority.find_first_of("/?#"));
  return canonical_origin(scheme, authority);
}

}  // namespace

void OriginPolicy::allow_url_origin(std::string_view url) {
  std::optional<std::string> origin = origin_of(url, true);
  if (!origin) return;
  if (std::find(origins_.begin(), origins_.end(), *origin) == origins_.end()) {
    origins_.push_back(std::move(*origin));
  }
}

bool OriginPolicy::is_own(std::string_view origin,
                          std::optional<std::string_view> authority) const {
  const std::optional<std::string> given = origin_of(origin, false);
  if (!given) return false;
  if (authority) {
    // The gateway speaks plain HTTP, but a proxy in front of it may serve its pages over
    // HTTPS under the same Host.
    const std::string_view scheme = given->starts_with("https:") ? "https" : "http";
    if (canonical_origin(scheme, *authority) == given) return true;
  }
  return std::find(origins_.begin(), origins_.end(), *given) != origins_.end();
}

bool is_cross_site_checked(std::string_view method, std::string_view path) {
  if (method == "GET" || method == "HEAD") return false;
  return !(method == "POST" && path == "/api/github/webhook");
}

bool is_cross_site(const Headers& headers, std::optional<std::string_view> authority,
                   const OriginPolicy& origins) {
  for (const auto& [name, value] : headers.fields()) {
    if (util::equals_ignoring_ascii_case(name, "sec-fetch-site")) {
      if (util::equals_ignoring_ascii_case(value, "cross-site") ||
          util::equals_ignoring_ascii_case(value, "same-site")) {
        return true;
      }
    } else if (util::equals_ignoring_ascii_case(name, "origin")) {
      if (!origins.is_own(value, authority)) return true;
    }
  }
  return false;
}

Response cross_site_refused() { return text_response(403, "Cross-site request refused"); }

}  // namespace quor::http
