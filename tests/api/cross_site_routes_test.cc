// Requests that a browser sends for a page of another site, against the real gateway with Basic
// authentication on: refused on every route that changes state, with nothing changed; curl (the
// hooks, the MCP connector) and the gateway's own pages pass.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "api/project_routes_testing.h"
#include "util/base64.h"

namespace quor::api::testing {
namespace {

const std::string kRefused = "Cross-site request refused";
const std::string kPublicGateway = "https://gateway.example";
const std::string kCredentials = "Authorization: Basic " + util::base64_encode("ops:pw");
const std::string kRoom = "project-room";
const std::string kRepoProject = "project-gh";

class CrossSite : public ProjectRoutes {
 protected:
  CrossSite() {
    fake_.add_repo("acme/api");
    fake_.set_events("acme/api", parse_body(R"([{"id": "9001", "type": "PushEvent",
        "actor": {"login": "dev"}, "payload": {"ref": "refs/heads/main", "head": "abc123"}}])"));
  }

  void start_guarded() {
    records::ProjectRecord room = project_record(kRoom, "computer_use", std::nullopt);
    room.name = "Checkout";
    put_project(std::move(room));
    put_project(project_record(kRepoProject, "github", "acme/api"));
    start(Credential::kDevelopment, {{"QUOR_GATEWAY_USER", "ops"},
                                     {"QUOR_GATEWAY_PASSWORD", "pw"},
                                     {"QUOR_PUBLIC_GATEWAY", kPublicGateway}});
  }

  std::string own_authority() const { return "127.0.0.1:" + std::to_string(port_); }

  // One request with the operator's credentials on a new connection: Host is this gateway's
  // address as a browser names it, unless `lines` hold another.
  ClientResponse send(const std::string& method, const std::string& target,
                      const std::vector<std::string>& lines, const std::string& body = "") {
    std::string request = method + " " + target + " HTTP/1.1\r\n" + kCredentials + "\r\n";
    bool host = false;
    for (const std::string& line : lines) {
      host = host || line.starts_with("Host:");
      request += line + "\r\n";
    }
    if (!host) request += "Host: " + own_authority() + "\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    test_support::TestConnection connection(port_);
    EXPECT_TRUE(connection.send(request)) << target;
    auto answer = connection.read_response();
    EXPECT_TRUE(answer.has_value()) << method << " " << target;
    return answer.value_or(ClientResponse{});
  }

  // Everything a refused request could have changed, read beside the running gateway.
  std::vector<std::string> stored() const {
    std::vector<std::string> rows;
    for (const char* query :
         {"SELECT k || '=' || v FROM meta ORDER BY k",
          "SELECT id || json FROM projects ORDER BY id",
          "SELECT attempt_id FROM envelopes ORDER BY 1", "SELECT digest FROM receipts ORDER BY 1",
          "SELECT attempt_id FROM escrow ORDER BY 1", "SELECT count(*) FROM lanes",
          "SELECT count(*) FROM transitions", "SELECT count(*) FROM credentials"}) {
      for (std::string& row : sql(query)) rows.push_back(std::move(row));
    }
    return rows;
  }
};

// What browsers send with a request for a page that is not the gateway's.
struct Foreign {
  const char* name;
  std::vector<std::string> lines;
  std::string body;
};
const Foreign kForeign[] = {
    {"a form on another site",
     {"Origin: http://evil.test", "Sec-Fetch-Site: cross-site",
      "Content-Type: application/x-www-form-urlencoded"},
     "go=1"},
    {"a page on another port of this machine",
     {"Origin: http://127.0.0.1:3000", "Sec-Fetch-Site: same-site"},
     ""},
    {"a browser that sends Origin alone", {"Origin: http://evil.test"}, ""},
    {"a sandboxed page", {"Origin: null"}, ""},
    {"a browser that sends Sec-Fetch-Site alone", {"Sec-Fetch-Site: cross-site"}, ""},
};

TEST_F(CrossSite, BodilessRoutesRefuseAPageOfAnotherSiteAndServeCurl) {
  start_guarded();
  const std::string observe = "/api/projects/" + kRoom + "/observe";
  const std::string sync = "/api/projects/" + kRepoProject + "/sync";
  const std::vector<std::string> before = stored();
  for (const Foreign& foreign : kForeign) {
    for (const std::string& target : {observe, sync}) {
      const ClientResponse answer = send("POST", target, foreign.lines, foreign.body);
      EXPECT_EQ(answer.status, 403) << foreign.name << ": " << target;
      EXPECT_EQ(answer.body, kRefused) << foreign.name << ": " << target;
    }
  }
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(fake_.requests().empty());

  // The same calls as curl, the MCP connector and the hooks make them: no browser fields.
  const ClientResponse observed = send("POST", observe, {});
  ASSERT_EQ(observed.status, 200) << observed.body;
  EXPECT_EQ(parse_body(observed.body).at("observing"), true);
  const ClientResponse synced = send("POST", sync, {});
  ASSERT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(parse_body(synced.body).at("imported"), 1);
}

TEST_F(CrossSite, EveryRouteThatChangesStateRefusesAnotherSiteAndServesItsOwnPages) {
  start_guarded();
  struct Route {
    std::string method;
    std::string target;
    std::string body;  // JSON
  };
  const std::string room = "/api/projects/" + kRoom;
  const Route kRoutes[] = {
      {"POST", "/v1/write-attempts",
       R"({"origin": "claude_hook", "actor_id": "claude", "operation": "Write",
           "payload": {"arguments": {"file_path": "docs/a.md", "content": "x"}}})"},
      {"POST", "/api/attempts",
       R"({"envelope_version": "1", "attempt_id": "attempt-cs", "agent_id": "codex",
           "tool_id": "github", "action_class": "docs_write", "resource_scope": "repo:acme/api",
           "environment": "dev", "repo": "acme/api", "branch": "main", "base_sha": null,
           "head_sha": null, "tool_schema_hash": "sha256:x", "policy_id": "p",
           "policy_version": "1", "payload": {"path": "docs/a.md", "content": "x"}})"},
      {"POST", "/api/reviews/attempt-cs/approve", R"({"reviewer_id": "ops", "reason": "ok"})"},
      {"POST", "/api/reviews/attempt-cs/reject", R"({"reviewer_id": "ops", "reason": "no"})"},
      {"POST", "/api/payloads/attempt-cs/export", R"({"operator_id": "ops", "reason": "audit"})"},
      {"POST", "/api/lanes/authorize",
       R"({"skill_id": "repo:acme/api", "action_class": "docs_write", "authorizer_id": "ops",
           "reason": "trusted"})"},
      {"POST", "/api/mode", R"({"mode": "observe", "operator_id": "ops", "project_id": "p1"})"},
      {"POST", "/api/protect/classes",
       R"({"classes": ["deploy"], "operator_id": "ops", "project_id": "p1"})"},
      {"POST", "/api/projects", R"({"kind": "computer_use", "name": "Billing"})"},
      {"POST", room + "/agents", R"({"agent": "codex"})"},
      {"POST", room + "/observe", ""},
      {"POST", "/api/projects/" + kRepoProject + "/sync", ""},
      {"POST", room + "/verify", R"({"enforcement_canary": false})"},
      {"POST", "/api/github/connect", R"({"token": "ghp_other"})"},
      {"POST", "/api/github/discover", R"({"repo": "acme/api"})"},
      // Methods that no route has are refused alike, before the router says so.
      {"PUT", "/api/mode", R"({"mode": "enforce"})"},
      {"DELETE", room, ""},
  };
  const std::string json = "Content-Type: application/json";

  const std::vector<std::string> before = stored();
  for (const Route& route : kRoutes) {
    for (const Foreign& foreign : kForeign) {
      std::vector<std::string> lines = foreign.lines;
      if (!route.body.empty()) lines.push_back(json);
      const ClientResponse answer = send(route.method, route.target, lines, route.body);
      EXPECT_EQ(answer.status, 403) << foreign.name << ": " << route.target;
      EXPECT_EQ(answer.body, kRefused) << foreign.name << ": " << route.target;
    }
  }
  EXPECT_EQ(stored(), before);
  EXPECT_TRUE(fake_.requests().empty());

  // The gateway's own pages, typed addresses and plain clients reach the handlers.
  const struct {
    const char* name;
    std::vector<std::string> lines;
  } kOwn[] = {
      {"curl", {}},
      {"the dashboard", {"Origin: http://" + own_authority(), "Sec-Fetch-Site: same-origin"}},
      {"an address typed in", {"Sec-Fetch-Site: none"}},
      {"the dashboard under another name of this machine",
       {"Host: localhost:" + std::to_string(port_),
        "Origin: http://localhost:" + std::to_string(port_), "Sec-Fetch-Site: same-origin"}},
      {"the public address, through a proxy that keeps the Host",
       {"Host: gateway.example", "Origin: " + kPublicGateway, "Sec-Fetch-Site: same-origin"}},
      {"the public address, through a proxy that passes its own Host",
       {"Origin: " + kPublicGateway, "Sec-Fetch-Site: same-origin"}},
  };
  for (const Route& route : kRoutes) {
    if (route.method != "POST") continue;
    for (const auto& own : kOwn) {
      std::vector<std::string> lines = own.lines;
      if (!route.body.empty()) lines.push_back(json);
      const ClientResponse answer = send(route.method, route.target, lines, route.body);
      EXPECT_NE(answer.body, kRefused) << own.name << ": " << route.target;
      EXPECT_NE(answer.status, 401) << own.name << ": " << route.target;
      // The router's own 404 and 405 have no body: a handler answered.
      EXPECT_FALSE(answer.body.empty() && (answer.status == 404 || answer.status == 405))
          << own.name << ": " << route.target;
    }
  }
  // The writes were made: the checks above did not pass on refusals of another kind.
  EXPECT_NE(stored(), before);
  EXPECT_EQ(
      sql("SELECT json_extract(json, '$.observing') FROM projects WHERE id = '" + kRoom + "'"),
      std::vector<std::string>{"1"});
}

// Reads change nothing and stay open to links from elsewhere: GitHub sends the browser back to
// the OAuth callback from its own site. GitHub's webhook is posted server to server and proves
// itself by its signature.
TEST_F(CrossSite, ReadsAndGithubsWebhookAreNotChecked) {
  start_guarded();
  const std::vector<std::string> from_github = {"Origin: https://github.com",
                                                "Sec-Fetch-Site: cross-site"};
  for (const std::string target :
       {"/api/mode?project_id=p1", "/api/projects", "/api/connect/github/callback?code=c&state=s",
        "/reviews/attempt-none", "/"}) {
    const ClientResponse answer = send("GET", target, from_github);
    EXPECT_NE(answer.status, 403) << target;
    EXPECT_NE(answer.body, kRefused) << target;
  }
  const ClientResponse webhook =
      send("POST", "/api/github/webhook", from_github, R"({"zen": "hello"})");
  EXPECT_NE(webhook.body, kRefused);
  EXPECT_EQ(webhook.status, 401) << webhook.body;  // its own refusal: the delivery is unsigned
}

}  // namespace
}  // namespace quor::api::testing
