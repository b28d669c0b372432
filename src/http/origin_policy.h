#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

// Which requests a browser sent for a page of another site. Such a page can make the
// operator's browser post to the gateway (a form, a fetch without CORS), and the browser adds
// the operator's stored Basic credentials. Browsers name where a request comes from
// (Sec-Fetch-Site, Origin); a request that changes state and is marked as coming from
// elsewhere is refused before authentication and routing. Clients that send neither field
// (the hooks, the MCP connector, curl) are not browsers and pass.
namespace quor::http {

class OriginPolicy {
 public:
  // Only the request's own origin: http:// or https:// with the Host it was sent to.
  OriginPolicy() = default;

  // Also counts the origin (scheme, host and port) of an absolute http:// or https:// URL as
  // own; any other text adds nothing.
  void allow_url_origin(std::string_view url);

  // Whether `origin`, an Origin field value, is own for a request sent to `authority` (its Host
  // field value; nothing when it had none). Hosts compare without letter case, and a port left
  // out is the scheme's default; "null" and anything that is not an http(s) origin are not own.
  bool is_own(std::string_view origin, std::optional<std::string_view> authority) const;

 private:
  std::vector<std::string> origins_;  // "scheme://host:port", lower case, the port written
};

// Whether `method` on `path` is checked: every method but GET and HEAD, which change nothing,
// and GitHub's webhook deliveries (posted server to server and signed).
bool is_cross_site_checked(std::string_view method, std::string_view path);

// Whether `headers` mark a request sent to `authority` as coming from another site:
// Sec-Fetch-Site "cross-site" or "same-site", or any Origin that `origins` does not count as own.
bool is_cross_site(const Headers& headers, std::optional<std::string_view> authority,
                   const OriginPolicy& origins);

// The refusal: 403 with the text "Cross-site request refused".
Response cross_site_refused();

}  // namespace quor::http
