// The connector's settings as the environment gives them.

#include "main/mcp_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "main/config.h"

namespace quor::main {
namespace {

using Variables = std::map<std::string, std::string, std::less<>>;

// Renders an optional setting so that an unset value ("none") and a set but empty value ("<>")
// give different strings, letting one string comparison in the case table tell the two apart.
std::string show(const std::optional<std::string>& value) {
  return value ? "<" + *value + ">" : "none";
}

// With an empty variable map, asserts the fallback for each field read here: a loopback gateway on
// port 8788, a fixed agent id, a relative repos directory, github.com as web host, and no
// authorization, project or repo.
TEST(McpConfigTest, DefaultsWithNothingSet) {
  const mcp::McpSettings settings = mcp_settings(util::Env::of({}));
  EXPECT_EQ(settings.gateway_base, "http://127.0.0.1:8788");
  EXPECT_EQ(settings.agent_id, "mcp-github");
  EXPECT_EQ(settings.authorization, std::nullopt);
  EXPECT_EQ(settings.project_id, std::nullopt);
  EXPECT_EQ(settings.repo, std::nullopt);
  EXPECT_EQ(settings.repos_dir, "./.quor-zolt/repos");
  EXPECT_EQ(settings.github_web_host, "github.com");
}

// Each case sets some variables, turns one field into a string through read, and compares it to
// expected; the label is streamed into the failure message so a failing row names itself.
TEST(McpConfigTest, WhatEachSettingBecomes) {
  // Expected header value for the "user and password trimmed" case; the Basic prefix and the
  // encoded credentials are joined here rather than written as one literal.
  const std::string kBasic = "Basic " + std::string("dXNlcjpwYXNz");  // user:pass
  struct Case {
    std::string label;
    Variables variables;
    std::function<std::string(const mcp::McpSettings&)> read;
    std::string expected;
  };
  // Each projection turns one field into a string; optional fields go through show, so unset and
  // empty stay distinct in the expected text.
  const auto base = [](const mcp::McpSettings& s) { return s.gateway_base; };
  const auto agent = [](const mcp::McpSettings& s) { return s.agent_id; };
  const auto auth = [](const mcp::McpSettings& s) { return show(s.authorization); };
  // Project id and repo are read together because scope handling clears both at once, e.g. a "
  // Global " scope with both set yields "none none".
  const auto project = [](const mcp::McpSettings& s) {
    return show(s.project_id) + " " + show(s.repo);
  };
  const auto repos = [](const mcp::McpSettings& s) { return s.repos_dir; };
  const auto host = [](const mcp::McpSettings& s) { return s.github_web_host; };
  // The rows pin down which values are trimmed and which are kept byte for byte: gateway, agent id
  // and repos dir are used exactly as given, while project id, repo, credentials and web host are
  // trimmed, and project values that are blank after trimming count as unset.
  const std::vector<Case> cases = {
      {"gateway kept exactly, trailing slash and blanks included",
       {{"QUOR_GATEWAY", " http://gw:9/ "}},
       base,
       " http://gw:9/ "},
      {"empty agent id stays empty", {{"QUOR_AGENT_ID", ""}}, agent, ""},
      {"agent id untrimmed", {{"QUOR_AGENT_ID", " codex "}}, agent, " codex "},
      {"project and repo trimmed, repo not reduced",
       {{"ZOLT_PROJECT_ID", " p-1 "}, {"ZOLT_PROJECT_REPO", " https://github.com/a/b.git "}},
       project,
       "<p-1> <https://github.com/a/b.git>"},
      {"blank project variables count as unset",
       {{"ZOLT_PROJECT_ID", "  "}, {"ZOLT_PROJECT_REPO", "\t"}},
       project,
       "none none"},
      {"global scope, any case, blanks around, skips both",
       {{"ZOLT_PROJECT_SCOPE", " Global "}, {"ZOLT_PROJECT_ID", "p"}, {"ZOLT_PROJECT_REPO", "a/b"}},
       project,
       "none none"},
      {"another scope keeps them",
       {{"ZOLT_PROJECT_SCOPE", "project"}, {"ZOLT_PROJECT_ID", "p"}, {"ZOLT_PROJECT_REPO", "a/b"}},
       project,
       "<p> <a/b>"},
      {"user and password trimmed",
       {{"QUOR_GATEWAY_USER", " user "}, {"QUOR_GATEWAY_PASSWORD", " pass\n"}},
       auth,
       "<" + kBasic + ">"},
      {"password of spaces: no header",
       {{"QUOR_GATEWAY_USER", "user"}, {"QUOR_GATEWAY_PASSWORD", "   "}},
       auth,
       "none"},
      {"password without user: no header", {{"QUOR_GATEWAY_PASSWORD", "pass"}}, auth, "none"},
      {"no password file and no other names",
       {{"QUOR_GATEWAY_USER", "user"},
        {"QUOR_GATEWAY_PASSWORD_FILE", "/etc/hostname"},
        {"QUOR_BASIC_PASSWORD", "pass"}},
       auth,
       "none"},
      {"the gateway's Basic names do not count",
       {{"QUOR_BASIC_USERNAME", "user"}, {"QUOR_BASIC_PASSWORD", "pass"}},
       auth,
       "none"},
      {"repos dir exactly as set", {{"QUOR_REPOS_DIR", " /r/ "}, {"HOME", "/h"}}, repos, " /r/ "},
      {"repos dir under HOME",
       {{"HOME", "/h"}, {"USERPROFILE", "/u"}},
       repos,
       "/h/.quor-zolt/repos"},
      {"repos dir under USERPROFILE", {{"USERPROFILE", "/u"}}, repos, "/u/.quor-zolt/repos"},
      {"web host setting",
       {{"QUOR_GITHUB_WEB_HOST", " git.example.com "}},
       host,
       "git.example.com"},
      {"a web host that is no host name falls back",
       {{"QUOR_GITHUB_WEB_HOST", "evil.com/x"}},
       host,
       "github.com"},
  };
  // Each case passes only its own variable map to Env::of, so a setting from one row cannot affect
  // another.
  for (const Case& c : cases) {
    EXPECT_EQ(c.read(mcp_settings(util::Env::of(c.variables))), c.expected) << c.label;
  }
}

// The gateway's start-up refusals (a hosted profile on development defaults, half-configured
// Basic authentication) are not the connector's business.
TEST(McpConfigTest, GatewayStartUpChecksDoNotApply) {
  // A production profile with a user but no password and a postgres store, which
  // GatewayConfig::from_env rejects; the connector's settings must still come out with their
  // defaults instead of failing.
  const Variables variables = {{"QUOR_GATEWAY_PROFILE", "production"},
                               {"QUOR_GATEWAY_USER", "user"},
                               {"QUOR_DATA_STORE", "postgres"}};
  // Guards the premise: if the gateway accepted this environment, the test would no longer show
  // that the connector ignores the gateway's refusals.
  ASSERT_FALSE(GatewayConfig::from_env(util::Env::of(variables)).has_value());
  const mcp::McpSettings settings = mcp_settings(util::Env::of(variables));
  // A user with no password gives no authorization header, as in the "password without user" and
  // "password of spaces" rows.
  EXPECT_EQ(settings.authorization, std::nullopt);
  EXPECT_EQ(settings.gateway_base, "http://127.0.0.1:8788");
}

}  // namespace
}  // namespace quor::main
