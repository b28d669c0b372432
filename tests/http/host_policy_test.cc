/*
 * Checks HostPolicy through its public calls: which request authorities a default or configured
 * policy admits, how hosts are taken out of authorities and URLs, which method and path pairs skip
 * the check, and how the 421 refusal shows the host. Each test walks a table of cases and streams
 * the input into a failing expectation, so a failing row names itself.
 */
#include "http/host_policy.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::http {
namespace {

// A default policy admits "localhost" in any letter case, any four-part 127.x.y.z address and
// bracketed [::1], each with or without a numeric port (an empty port passes too); suffixes, a
// trailing dot, user info, paths and named ports are refused.
TEST(HostPolicyTest, LoopbackOnlyByDefault) {
  const HostPolicy policy;
  struct Case {
    std::string authority;
    bool allowed;
  };
  const Case kCases[] = {
      {"localhost", true},
      {"LocalHost:8788", true},
      {"localhost:", true},
      {"127.0.0.1", true},
      {"127.0.0.2:8788", true},
      {"127.255.255.255", true},
      {"[::1]", true},
      {"[::1]:8788", true},
      {"", false},
      {"evil.example", false},
      {"evil.example:8788", false},
      {"localhost.evil.example", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.", false},
      {"128.0.0.1", false},
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"0.0.0.0", false},
      {"[::]", false},
      {"::1", false},  // an IPv6 address needs its brackets
      {"[::1", false},
      {"localhost:http", false},
      {"user@localhost", false},
      {"localhost/", false},
      {"local host", false},
  };
  for (const Case& c : kCases) EXPECT_EQ(policy.allows(c.authority), c.allowed) << c.authority;
  EXPECT_FALSE(policy.serves_any_host());
}

TEST(HostPolicyTest, ListedHostsInAnyLetterCaseAndPortAside) {
  HostPolicy policy;
  // Entries are trimmed and empty ones skipped; IPv6 hosts are accepted bare or bracketed with a
  // port, and "not a host" lets no authority "not" through.
  policy.allow_list(" Gateway.Example , 10.0.0.5:99,, fe80::1 ,[FE80::2]:1, not a host");
  // Only the host of an http or https URL is kept, so path, query and port are dropped and a bare
  // name adds nothing.
  policy.allow_url_host("https://Public.Example:8443/path?x=1");
  policy.allow_url_host("http://review.example");
  policy.allow_url_host("review2.example");  // not a URL: adds nothing
  struct Case {
    std::string authority;
    bool allowed;
  };
  // Listed hosts add to the loopback defaults: localhost is still allowed.
  const Case kCases[] = {
      {"gateway.example", true},  {"GATEWAY.EXAMPLE:8788", true},
      {"10.0.0.5", true},         {"10.0.0.5:1", true},
      {"[fe80::1]:8788", true},   {"[fe80::2]", true},
      {"public.example", true},   {"review.example:80", true},
      {"review2.example", false}, {"gateway.example.evil", false},
      {"10.0.0.6", false},        {"not", false},
      {"localhost", true},
  };
  for (const Case& c : kCases) EXPECT_EQ(policy.allows(c.authority), c.allowed) << c.authority;

  HostPolicy any;
  // A "*" entry anywhere in the list makes the policy serve any host, an empty authority included.
  any.allow_list("a.example, *");
  EXPECT_TRUE(any.serves_any_host());
  EXPECT_TRUE(any.allows("evil.example"));
  EXPECT_TRUE(any.allows(""));
  EXPECT_TRUE(HostPolicy::any_host().allows("anything at all"));
}

TEST(HostPolicyTest, HostOfAuthorityAndUrl) {
  EXPECT_EQ(host_of_authority("Example.com:80"), "Example.com");
  EXPECT_EQ(host_of_authority("[::1]:8788"), "[::1]");
  EXPECT_EQ(host_of_authority("h"), "h");
  // Fails on more than one colon outside brackets, text after a closing bracket, or brackets
  // around something that is not an IPv6 address.
  EXPECT_EQ(host_of_authority("h:1:2"), std::nullopt);
  EXPECT_EQ(host_of_authority("[::1]x"), std::nullopt);
  EXPECT_EQ(host_of_authority("[zz]"), std::nullopt);
  EXPECT_EQ(host_of_url("HTTPS://a.example:1/b"), "a.example");
  EXPECT_EQ(host_of_url("http://a.example?x"), "a.example");
  // URLs with user info and schemes other than http or https give no host; the scheme is matched
  // in any letter case.
  EXPECT_EQ(host_of_url("http://u@a.example/"), std::nullopt);
  EXPECT_EQ(host_of_url("ftp://a.example/"), std::nullopt);
  EXPECT_EQ(host_of_url(""), std::nullopt);
}

TEST(HostPolicyTest, ExemptRoutes) {
  struct Case {
    std::string method;
    std::string path;
    bool exempt;
  };
  // Exemption needs both the method and the exact path: the webhook only for POST, and no trailing
  // slash.
  const Case kCases[] = {
      {"GET", "/healthz", true},
      {"HEAD", "/readyz", true},
      {"POST", "/api/github/webhook", true},
      {"GET", "/api/github/webhook", false},
      {"GET", "/healthz/", false},
      {"GET", "/api/state", false},
      {"POST", "/api/reviews/a/approve", false},
      {"GET", "/api/connect/github/callback", false},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(is_host_check_exempt(c.method, c.path), c.exempt) << c.method << " " << c.path;
  }
}

TEST(HostPolicyTest, RefusalNamesTheHostSafely) {
  struct Case {
    std::string authority;
    std::string shown;
  };
  // The port is dropped, bytes outside printable ASCII become '?', and a host longer than 255
  // characters is cut to 255 followed by "...".
  const Case kCases[] = {
      {"Evil.Example:8788", "Evil.Example"},
      {"", ""},
      {"bad\x01host\xff", "bad?host?"},
      {"quote\"host", "quote\"host"},
      {std::string(300, 'a'), std::string(255, 'a') + "..."},
  };
  for (const Case& c : kCases) {
    const Response refusal = misdirected_host(c.authority);
    EXPECT_EQ(refusal.status, 421);
    EXPECT_EQ(refusal.headers.get("content-type"), "application/json");
    Response expected = error_response(
        421, "Host " + c.shown + " is not served here; set QUOR_ALLOWED_HOSTS to allow it.");
    EXPECT_EQ(refusal.body, expected.body) << c.authority;
  }
  // The literal pins the JSON form of the body, with the message under "error".
  EXPECT_EQ(
      misdirected_host("evil.example:8788").body,
      R"({"error":"Host evil.example is not served here; set QUOR_ALLOWED_HOSTS to allow it."})");
}

}  // namespace
}  // namespace quor::http
