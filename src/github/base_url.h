#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "github/config.h"

// Where the gateway reaches GitHub. The REST API lives at a fixed HTTPS base and the web
// endpoints (OAuth, App installation) on a configurable web host, also always over HTTPS. For
// hermetic tests a plain-HTTP base on a loopback address may serve both; any other test base
// is ignored, so it can never send a token off the machine over plain HTTP.
namespace quor::github {

// The test base when `value` is exactly "http://" and a loopback host (127.0.0.0/8 in dotted
// decimal, "localhost" in any letter case, or "[::1]"), an optional ":port" and at most one
// trailing "/"; returned without the trailing "/". Nothing otherwise.
std::optional<std::string> parse_test_base(std::string_view value);

// "https://" and `host` when it is a host name or address with an optional port; else
// "https://github.com".
std::string web_base_for_host(std::optional<std::string_view> host);

// The configuration's REST API base followed by `path_and_query`, which starts with "/".
std::string github_api_url(const GithubConfig& github, std::string_view path_and_query);

}  // namespace quor::github
