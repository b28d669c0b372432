/*
 * Checks the cross-site guard. OriginPolicy decides whether an Origin value names the server
 * itself; is_cross_site combines that answer with Sec-Fetch-Site to classify a request;
 * is_cross_site_checked decides which method and path pairs face the check at all. An origin is
 * the server's own when it matches the request's Host authority, where any http or https scheme is
 * accepted and an omitted port means that scheme's default. It is also the server's own when it
 * matches a URL given to allow_url_origin, where scheme and port must agree and Host is not
 * consulted.
 */
#include "http/origin_policy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quor::http {
namespace {

TEST(OriginPolicyTest, OwnOriginIsTheHostTheRequestWasSentTo) {
  OriginPolicy policy;
  // Only the scheme, host and port of these http and https URLs take part; the path and query are
  // dropped, and hosts compare without regard to case, so GATEWAY.example still matches.
  policy.allow_url_origin("https://Gateway.Example/base/path?x=1");
  policy.allow_url_origin("http://review.example:8443/reviews");
  policy.allow_url_origin("review2.example");  // not a URL: adds nothing
  policy.allow_url_origin("ftp://files.example");
  struct Case {
    std::string origin;
    std::optional<std::string> authority;
    bool own;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:8788", "127.0.0.1:8788", true},
      {"http://LocalHost:8788", "localhost:8788", true},
      {"http://[::1]:8788", "[::1]:8788", true},
      {"http://team.example", "team.example", true},
      {"http://team.example", "team.example:80", true},   // the default port written out
      {"http://team.example:80", "team.example", true},
      {"https://team.example", "team.example", true},      // a proxy serving it over HTTPS
      {"https://team.example:8443", "team.example:8443", true},
      {"http://127.0.0.1:3000", "127.0.0.1:8788", false},  // another port: another origin
      {"http://localhost:8788", "127.0.0.1:8788", false},
      {"http://evil.test", "127.0.0.1:8788", false},
      {"https://team.example", "team.example:80", false},
      {"http://team.example:443", "team.example", false},
      {"http://127.0.0.1:8788", std::nullopt, false},
      {"null", "127.0.0.1:8788", false},
      {"", "127.0.0.1:8788", false},
      {"127.0.0.1:8788", "127.0.0.1:8788", false},
      {"http://127.0.0.1:8788/", "127.0.0.1:8788", false},
      {"http://user@127.0.0.1:8788", "127.0.0.1:8788", false},
      {"ws://127.0.0.1:8788", "127.0.0.1:8788", false},
      {"http://127.0.0.1:99999", "127.0.0.1:99999", false},
      // The configured addresses, whatever Host a proxy passed on; their scheme and port count.
      {"https://gateway.example", "127.0.0.1:8788", true},
      {"https://GATEWAY.example:443", std::nullopt, true},
      {"http://gateway.example", "127.0.0.1:8788", false},
      {"https://gateway.example:8443", "127.0.0.1:8788", false},
      {"http://review.example:8443", "127.0.0.1:8788", true},
      {"http://review.example", "127.0.0.1:8788", false},
      {"http://review2.example", "127.0.0.1:8788", false},
      {"ftp://files.example", "127.0.0.1:8788", false},
  };
  for (const Case& c : kCases) {
    // An optional string_view is built so that nullopt stands for a request without a Host field.
    const std::optional<std::string_view> authority =
        c.authority ? std::optional<std::string_view>(*c.authority) : std::nullopt;
    EXPECT_EQ(policy.is_own(c.origin, authority), c.own)
        << c.origin << " to " << c.authority.value_or("(no Host)");
  }
}

// With neither header present the request passes. Any Sec-Fetch-Site value other than same-origin
// or none marks it cross-site, and so does any Origin that is not the server's own. A same-origin
// Sec-Fetch-Site does not excuse a foreign Origin, and every repeated field is weighed, not just
// the first.
TEST(OriginPolicyTest, WhatMarksARequestAsCrossSite) {
  const OriginPolicy policy;
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    bool cross_site;
  };
  const Case kCases[] = {
      {{}, false},  // curl, the hooks, the MCP connector
      {{{"Sec-Fetch-Site", "same-origin"}}, false},
      {{{"Sec-Fetch-Site", "none"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://127.0.0.1:8788"}}, false},
      {{{"Origin", "http://127.0.0.1:8788"}}, false},
      {{{"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"sec-fetch-site", "Same-Site"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}, {"Origin", "http://127.0.0.1:8788"}}, true},
      {{{"Origin", "http://evil.test"}}, true},
      {{{"Origin", "null"}}, true},
      {{{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://evil.test"}}, true},
      // A second field of either name counts as much as the first.
      {{{"Origin", "http://127.0.0.1:8788"}, {"Origin", "http://evil.test"}}, true},
      {{{"Sec-Fetch-Site", "none"}, {"Sec-Fetch-Site", "cross-site"}}, true},
  };
  for (const Case& c : kCases) {
    // Fields are added rather than set so that repeated names are kept; shown collects them only
    // for the failure message.
    Headers headers;
    std::string shown;
    for (const auto& [name, value] : c.fields) {
      headers.add(name, value);
      shown += name + ": " + value + "; ";
    }
    // With a fixed Host and a policy that has no configured origins, only the Host rule can make
    // an origin the server's own.
    EXPECT_EQ(is_cross_site(headers, "127.0.0.1:8788", policy), c.cross_site) << shown;
  }
}

// Reads change nothing; GitHub's webhook is posted server to server and signed.
TEST(OriginPolicyTest, EveryMethodButReadsIsChecked) {
  // Only methods other than GET and HEAD are checked, apart from POST to the exact webhook path.
  // The same path with a trailing slash, or with another method, is checked.
  EXPECT_FALSE(is_cross_site_checked("GET", "/api/connect/github/callback"));
  EXPECT_FALSE(is_cross_site_checked("HEAD", "/"));
  EXPECT_FALSE(is_cross_site_checked("POST", "/api/github/webhook"));
  EXPECT_TRUE(is_cross_site_checked("POST", "/api/projects/p/observe"));
  EXPECT_TRUE(is_cross_site_checked("POST", "/api/github/webhook/"));
  EXPECT_TRUE(is_cross_site_checked("PUT", "/api/github/webhook"));
  EXPECT_TRUE(is_cross_site_checked("DELETE", "/api/mode"));
}

}  // namespace
}  // namespace quor::http
