#pragma once

#include <optional>
#include <string>
#include <string_view>

// Where the gateway reaches GitHub. The REST API lives at a fixed HTTPS base and the web
// endpoints (OAuth, App installation) on a configurable web host, also always over HTTPS. For
// hermetic tests QUOR_GITHUB_TEST_BASE may name a plain-HTTP base on a loopback address that
// then serves both; any other value of it is ignored, so it can never send a token off the
// machine over plain HTTP. Settings are read on every call.
namespace quor::github {

inline constexpr std::string_view kGithubApiBase = "https://api.github.com";
inline constexpr std::string_view kDefaultGithubWebHost = "github.com";

// QUOR_GITHUB_TEST_BASE when it is exactly "http://" and a loopback host (127.0.0.0/8 in
// dotted decimal, "localhost" in any letter case, or "[::1]"), an optional ":port" and at most
// one trailing "/"; returned without the trailing "/". Nothing otherwise.
std::optional<std::string> github_test_base();

// The REST API base without a trailing "/": the test base when one is in effect, else
// "https://api.github.com".
std::string github_api_base();

// The web base without a trailing "/": the test base when one is in effect, else "https://"
// and QUOR_GITHUB_WEB_HOST trimmed when it is a host name or address with an optional port,
// else "https://github.com".
std::string github_web_base();

// The REST API base followed by `path_and_query`, which starts with "/".
std::string github_api_url(std::string_view path_and_query);

// True for "localhost" (any letter case), "[::1]" and dotted-decimal addresses in 127.0.0.0/8.
bool is_loopback_host(std::string_view host);

}  // namespace quor::github
