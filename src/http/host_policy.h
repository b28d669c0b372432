#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

// Which Host a request may name. A web page can rebind its own host name to the gateway's
// address; the browser then treats the gateway as that page's origin and lets the page read
// and post to it. Refusing every Host the operator did not name closes that door before
// authentication and routing.
namespace quor::http {

class HostPolicy {
 public:
  // Loopback only: "localhost", any 127.0.0.0/8 address and "[::1]", in any letter case.
  HostPolicy() = default;

  // Every host is served.
  static HostPolicy any_host();

  // Also serves `host` (a name or an address, IPv6 in brackets; a port given with it is
  // ignored), compared without letter case. "*" serves every host; a blank entry, and one that
  // is not a host, adds nothing.
  void allow(std::string_view host);
  // Also serves the host of an absolute http:// or https:// URL; any other text adds nothing.
  void allow_url_host(std::string_view url);
  // Also serves each entry of a comma-separated list, trimmed (see allow()).
  void allow_list(std::string_view list);

  bool serves_any_host() const { return any_; }

  // Whether a request naming `authority` (a Host field value: a host and an optional port) is
  // served.
  bool allows(std::string_view authority) const;

 private:
  bool any_ = false;
  std::vector<std::string> hosts_;  // lower case, IPv6 in brackets
};

// The host of a Host field value ("name", "name:port", "[v6]:port"); nothing when it is not
// of that form (a bare IPv6 address, user information, characters no host name has).
std::optional<std::string_view> host_of_authority(std::string_view authority);

// The host of an absolute http:// or https:// URL; nothing for any other text.
std::optional<std::string_view> host_of_url(std::string_view url);

// Requests served whatever Host they name: the probes (which use whatever address reaches
// the gateway) and GitHub's signed webhook deliveries.
bool is_host_check_exempt(std::string_view method, std::string_view path);

// The refusal: 421 with {"error": "Host {host} is not served here; set QUOR_ALLOWED_HOSTS to
// allow it."}, `authority` shown port aside, as sent, with bytes outside visible ASCII
// replaced and cut to a bounded length.
Response misdirected_host(std::string_view authority);

}  // namespace quor::http
