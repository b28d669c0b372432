// Which Host names the configuration lets through.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "main/config.h"

namespace quor::main {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// Each case builds a configuration from its own variables and expects every name under allowed to
// pass and every name under refused to fail, labelling each failure with the case's name and the
// host.
TEST(AllowedHostsTest, FromTheEnvironment) {
  struct Case {
    std::string name;
    Variables env;
    std::vector<std::string> allowed;
    std::vector<std::string> refused;
  };
  // In the listed-hosts case the value ' Team.Example ,other.example:9,' admits
  // 'TEAM.EXAMPLE:8788' and 'other.example', so entries are trimmed, case is ignored and a port on
  // either side does not matter, while the empty Host stays refused; only '*' admits the empty
  // Host.
  const Case kCases[] = {
      {"defaults: loopback only",
       {},
       {"127.0.0.1:8788", "localhost", "[::1]:8788", "127.9.9.9"},
       {"evil.example", "0.0.0.0", "192.168.1.2"}},
      {"a named bind address",
       {{"QUOR_BIND_HOST", "192.168.1.2"}},
       {"192.168.1.2:8788", "localhost"},
       {"192.168.1.3"}},
      {"a wildcard bind address adds nothing",
       {{"QUOR_BIND_HOST", "0.0.0.0"}},
       {"127.0.0.1"},
       {"0.0.0.0", "10.0.0.1"}},
      {"an IPv6 wildcard adds nothing", {{"QUOR_BIND_HOST", "[::]"}}, {"[::1]"}, {"[::]"}},
      {"public gateway and review base",
       {{"QUOR_PUBLIC_GATEWAY", "https://Gateway.Example.com"},
        {"QUOR_REVIEW_BASE", "https://review.example:8443/reviews"}},
       {"gateway.example.com", "GATEWAY.example.com:443", "review.example"},
       {"example.com", "reviews"}},
      {"listed hosts, trimmed, any case",
       {{"QUOR_ALLOWED_HOSTS", " Team.Example ,other.example:9,"}},
       {"team.example", "TEAM.EXAMPLE:8788", "other.example"},
       {"third.example", ""}},
      {"star", {{"QUOR_ALLOWED_HOSTS", "*"}}, {"evil.example", "192.168.1.2", ""}, {}},
  };
  for (const Case& c : kCases) {
    auto config = GatewayConfig::from_env(util::Env::of(c.env));
    // ASSERT ends the whole test at the first case whose configuration fails to build, since the
    // checks below dereference the optional.
    ASSERT_TRUE(config.has_value()) << c.name;
    for (const std::string& host : c.allowed) {
      EXPECT_TRUE(config->allowed_hosts.allows(host)) << c.name << ": " << host;
    }
    for (const std::string& host : c.refused) {
      EXPECT_FALSE(config->allowed_hosts.allows(host)) << c.name << ": " << host;
    }
  }
}

}  // namespace
}  // namespace quor::main
