// The GitHub routes and the review links through HTTP against the real gateway binary, with
// Basic authentication on and the GitHub fake standing in for GitHub.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "canonical/json_reader.h"
#include "support/gateway_process.h"
#include "support/github_fake.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::api {
namespace {

using canonical::Json;
using github::testing::FakeMergeability;
using github::testing::GithubFake;
using github::testing::RecordedRequest;
using test_support::ClientResponse;
using test_support::Env;
using test_support::fetch;
using test_support::free_port;
using test_support::GatewayProcess;
using ::testing::StartsWith;

using test_support::kJson;
// The webhook secret given to the gateway through its environment and used by deliver() to sign
// each body.
const std::string kWebhookSecret = "process webhook secret";

using test_support::parse;

// A gateway with Basic authentication on, pointed at the fake.
class GithubProcess : public ::testing::Test {
 protected:
  // On `port` when given (for settings that name the gateway's own address), else a free one.
  void start(Env env, uint16_t port = 0) {
    // A given port lets settings such as a callback or review base name the gateway's own address
    // before it starts.
    port_ = port != 0 ? port : free_port();
    env.emplace("PORT", std::to_string(port_));
    env.emplace("QUOR_GATEWAY_USER", "ops");
    env.emplace("QUOR_GATEWAY_PASSWORD", "pass word");
    // Points the gateway's GitHub calls at the fake instead of GitHub.
    env.emplace("QUOR_GITHUB_TEST_BASE", fake_.base_url());
    gateway_ = std::make_unique<GatewayProcess>(QUOR_GATEWAY_BINARY, std::vector<std::string>{},
                                                std::move(env));
    // Fails the test with the gateway's stderr if it never becomes ready on the port.
    ASSERT_TRUE(gateway_->wait_ready(port_)) << gateway_->err();
  }
  // Adds the fake's App id and the private half of the test App key, so the gateway can act as
  // that App against the fake.
  Env with_app(Env env = {}) {
    env.emplace("QUOR_GITHUB_APP_ID", fake_.app_id());
    env.emplace("QUOR_GITHUB_APP_PRIVATE_KEY", github::testing::test_app_key().private_pem);
    return env;
  }

  // The same user and password the gateway is started with; the space belongs to the password.
  std::string credentials() const {
    return "Authorization: Basic " + util::base64_encode("ops:pass word");
  }
  // A transport failure is recorded and an empty response returned, so later checks fail instead
  // of dereferencing nothing.
  ClientResponse send(const std::string& method, const std::string& target,
                      std::vector<std::string> headers, const std::string& body = {}) {
    auto response = fetch(port_, method, target, headers, body);
    EXPECT_TRUE(response.has_value()) << method << " " << target;
    return response.value_or(ClientResponse{});
  }
  ClientResponse get(const std::string& target) { return send("GET", target, {credentials()}); }
  ClientResponse post(const std::string& target, const std::string& body,
                      const std::string& type = kJson) {
    return send("POST", target, {credentials(), type}, body);
  }
  // Signs the exact body with HMAC-SHA256 in lowercase hex, as "sha256=<hex>", and sends no Basic
  // credentials, so only the signature admits the delivery.
  ClientResponse deliver(const std::string& event, const std::string& body,
                         const std::string& secret = kWebhookSecret) {
    const std::string mac = util::hex_lower(util::digest_bytes(util::hmac_sha256(secret, body)));
    return send("POST", "/api/github/webhook",
                {"X-Hub-Signature-256: sha256=" + mac, "X-GitHub-Event: " + event,
                 "X-GitHub-Delivery: delivery-" + event, kJson},
                body);
  }

  // Requests that change something at GitHub: anything but reads and token issuance.
  std::vector<std::string> writes() const {
    std::vector<std::string> out;
    for (const RecordedRequest& request : fake_.requests()) {
      // Token issuance is a POST under /app/ ending in /access_tokens; it is left out because
      // reading as the App needs it.
      const bool token = request.method == "POST" && request.path.starts_with("/app/") &&
                         request.path.ends_with("/access_tokens");
      if (request.method != "GET" && !token) out.push_back(request.method + " " + request.path);
    }
    return out;
  }

  GithubFake fake_;
  uint16_t port_ = 0;
  std::unique_ptr<GatewayProcess> gateway_;
};

// The App and a ruleset requiring its "Quor / ZOLT" check let one repository be discovered.
// Readiness only reads, verify writes one check run, and the canary opens one pull request and
// then closes it.
TEST_F(GithubProcess, ReadinessReadsAndVerifyPublishesOnlyWhatItIsAskedTo) {
  github::testing::FakeRepo repo;
  repo.full_name = "acme/app";
  fake_.add_repo(repo);
  fake_.install("acme/app", 7);
  // A ruleset that requires the App's own check, so the canary may run.
  fake_.add_ruleset("acme/app",
                    parse(R"({"id":5,"name":"Protect main","enforcement":"active","rules":[)"
                          R"({"type":"required_status_checks","parameters":{)"
                          R"("required_status_checks":[{"context":"Quor / ZOLT",)"
                          R"("integration_id":)" +
                          fake_.app_id() + "}]}}]}"));
  start(with_app({{"QUOR_GITHUB_WEBHOOK_SECRET", kWebhookSecret}}));

  const ClientResponse discovered = post("/api/github/discover", "{}");
  ASSERT_EQ(discovered.status, 200) << discovered.body;
  const Json created = parse(discovered.body).at("created");
  ASSERT_EQ(created.size(), 1u);
  const std::string id = created[0].at("id");
  const std::string readiness = "/api/projects/" + id + "/readiness";
  const std::string verify = "/api/projects/" + id + "/verify";

  fake_.clear_requests();
  const ClientResponse report = get(readiness);
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(parse(report.body).at("project_id"), id);
  EXPECT_FALSE(fake_.requests().empty()) << "the repository was inspected";
  // An empty writes() shows that readiness changed nothing at GitHub, even though it sent
  // requests.
  EXPECT_TRUE(writes().empty()) << ::testing::PrintToString(writes());

  fake_.clear_requests();
  // A wrong Content-Type is refused with 415 before any request reaches the fake.
  const ClientResponse wrong_type = post(verify, "{}", "Content-Type: text/plain");
  EXPECT_EQ(wrong_type.status, 415);
  EXPECT_EQ(wrong_type.body, "Expected request with `Content-Type: application/json`");
  EXPECT_TRUE(fake_.requests().empty());

  ASSERT_EQ(post(verify, "{}").status, 200);
  EXPECT_EQ(writes(), std::vector<std::string>{"POST /repos/acme/app/check-runs"});

  fake_.clear_requests();
  // The canary's pull request is reported as blocked and not mergeable, which the canary check
  // counts as passing.
  fake_.set_mergeability({FakeMergeability{"blocked", false}});
  const ClientResponse canary = post(verify, R"({"enforcement_canary": true})");
  ASSERT_EQ(canary.status, 200) << canary.body;
  const std::vector<std::string> canary_writes = writes();
  EXPECT_EQ(
      std::count(canary_writes.begin(), canary_writes.end(), "POST /repos/acme/app/check-runs"), 1);
  EXPECT_EQ(std::count(canary_writes.begin(), canary_writes.end(), "POST /repos/acme/app/pulls"),
            1);
  ASSERT_EQ(fake_.pulls("acme/app").size(), 1u);
  EXPECT_EQ(fake_.pulls("acme/app")[0].state, "closed") << "the canary cleans up";
  const Json canary_report = parse(canary.body);
  for (const Json& check : canary_report.at("checks")) {
    if (check.at("key") == "enforcement_canary") {
      EXPECT_EQ(check.at("passed"), true) << check;
    }
  }

  // A signed delivery reaches its route without credentials and feeds the webhook item.
  EXPECT_EQ(deliver("push", R"({"repository":{"full_name":"Acme/App"}})").status, 200);
  EXPECT_EQ(deliver("push", "{}", "wrong secret").body,
            R"({"error":"GitHub webhook signature mismatch."})");
  bool webhook_passed = false;
  const Json after = parse(get(readiness).body);
  for (const Json& check : after.at("checks")) {
    if (check.at("key") == "webhook") webhook_passed = check.at("passed").get<bool>();
  }
  EXPECT_TRUE(webhook_passed);
  // Readiness needs Basic credentials; only the webhook route is exempt.
  EXPECT_EQ(send("GET", readiness, {}).status, 401);
}

TEST_F(GithubProcess, AppViewBehindBasicAuthentication) {
  // The slug is trimmed of spaces and its '@', the gateway's trailing slash is not doubled in
  // webhook_url, and with only a secret set OAuth is not configured.
  start({{"QUOR_PUBLIC_GATEWAY", "https://gate.example.com/"},
         {"QUOR_GITHUB_APP_SLUG", " @quor-gate "},
         {"GITHUB_OAUTH_CLIENT_SECRET", "never shown"}});
  const ClientResponse refused = send("GET", "/api/github/app", {});
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, "Authentication required");
  const ClientResponse view = get("/api/github/app");
  ASSERT_EQ(view.status, 200);
  EXPECT_THAT(view.body, StartsWith(R"({"configured":false,"app_name":"Quor Gateway",)"
                                    R"("app_slug":"quor-gate","app_id_present":false,)"));
  const Json value = parse(view.body);
  EXPECT_EQ(value.at("install_url"), fake_.base_url() + "/apps/quor-gate/installations/new");
  EXPECT_EQ(value.at("webhook_url"), "https://gate.example.com/api/github/webhook");
  EXPECT_EQ(value.at("oauth_configured"), false);
  // The client secret from the environment is never echoed in the view.
  EXPECT_EQ(view.body.find("never shown"), std::string::npos);
}

TEST_F(GithubProcess, OauthConnectsThroughTheBrowserFlow) {
  // The port is chosen first because the callback, the fake's registered app and the public
  // gateway all contain it.
  const uint16_t port = free_port();
  const std::string callback =
      "http://127.0.0.1:" + std::to_string(port) + "/api/connect/github/callback";
  fake_.set_oauth_app("Iv1.process", "process-oauth-secret", callback);
  fake_.add_oauth_code("code-1", "gho_process", "octo-oauth");
  fake_.add_repo("octo-oauth/site");
  // The secret is padded with spaces, and the exchange still succeeds with the fake.
  start({{"GITHUB_OAUTH_CLIENT_ID", "Iv1.process"},
         {"GITHUB_OAUTH_CLIENT_SECRET", " process-oauth-secret "},
         {"QUOR_PUBLIC_GATEWAY", "http://127.0.0.1:" + std::to_string(port) + "/"}},
        port);

  EXPECT_EQ(send("GET", "/api/connect/github", {}).status, 401);
  const ClientResponse started = get("/api/connect/github");
  ASSERT_EQ(started.status, 302) << started.body;
  EXPECT_EQ(started.body, "");
  const std::string location = started.header("Location").value_or("");
  EXPECT_THAT(location, StartsWith(fake_.base_url() +
                                   "/login/oauth/authorize?client_id=Iv1.process&redirect_uri="
                                   "http%3A%2F%2F127.0.0.1%3A" +
                                   std::to_string(port) +
                                   "%2Fapi%2Fconnect%2Fgithub%2Fcallback&scope=read%3Auser"
                                   "&state="));
  // The state follows "&state=", which is 7 characters long.
  const std::string state = location.substr(location.find("&state=") + 7);

  // GitHub sends the browser back without the operator's credentials.
  const std::string back = "/api/connect/github/callback?code=code-1&state=" + state;
  // The browser comes back from GitHub with no Basic credentials, so the callback route is
  // reachable without them.
  const ClientResponse connected = send("GET", back, {});
  ASSERT_EQ(connected.status, 302) << connected.body;
  EXPECT_EQ(connected.header("Location"), "/?github=connected");
  EXPECT_EQ(connected.body, "");
  const ClientResponse replayed = send("GET", back, {});
  EXPECT_EQ(replayed.status, 401);
  EXPECT_EQ(replayed.body, R"({"error":"GitHub OAuth state mismatch."})");

  const Json listing = parse(get("/api/github/repos").body);
  EXPECT_EQ(listing.at("login"), "octo-oauth");
  EXPECT_EQ(listing.at("repos").at(0).at("full_name"), "octo-oauth/site");
  // The repo listing is fetched with the OAuth token as a Bearer token.
  for (const RecordedRequest& request : fake_.requests()) {
    if (request.path == "/user/repos") {
      EXPECT_EQ(request.header("Authorization"), "Bearer gho_process");
    }
  }
}

// The review URL of a held attempt opens the dashboard on it.
class ReviewLinks : public GithubProcess {
 protected:
  // The port is chosen first because QUOR_REVIEW_BASE names the gateway's own address.
  void SetUp() override {
    const uint16_t port = free_port();
    start({{"QUOR_REVIEW_BASE", "http://127.0.0.1:" + std::to_string(port) + "/reviews"}}, port);
    // Protected, docs writes are held for review in both projects.
    for (const std::string project : {"acme/app", "project-9 room"}) {
      ASSERT_EQ(post("/api/protect/classes", R"({"classes": ["docs_write"], "operator_id": "ops",)"
                                             R"( "project_id": ")" +
                                                 project + R"("})")
                    .status,
                200);
    }
  }
  // Holds a docs write; the review URL the decision hands out.
  std::string hold(const std::string& attempt_id, const std::string& payload) {
    // attempt_id is pasted in raw, so callers pass a JSON literal including its quotes. A
    // project_id in the payload picks the project, as the room case shows.
    const std::string body =
        R"({"envelope_version": "1", "attempt_id": )" + attempt_id +
        R"(, "agent_id": "codex", "tool_id": "github", "action_class": "docs_write",)"
        R"( "resource_scope": "repo:acme/app", "environment": "dev", "repo": "acme/app",)"
        R"( "branch": "main", "base_sha": null, "head_sha": null, "tool_schema_hash": "sha256:x",)"
        R"( "policy_id": "p", "policy_version": "1", "payload": )" +
        payload + "}";
    const ClientResponse held = post("/api/attempts", body);
    EXPECT_EQ(held.status, 201) << held.body;
    const Json decision = parse(held.body);
    EXPECT_EQ(decision.value("status", ""), "REVIEW_REQUIRED");
    return decision.value("review_url", "");
  }
};

TEST_F(ReviewLinks, RedirectToTheDashboardOnTheAttempt) {
  const std::string origin = "http://127.0.0.1:" + std::to_string(port_);
  const std::string held = hold(R"("attempt-1")", R"({"path": "docs/a.md"})");
  ASSERT_EQ(held, origin + "/reviews/attempt-1");
  hold(R"("room write")", R"({"path": "docs/b.md", "project_id": "project-9 room"})");
  // An id holding '/', '?' and '#' must be percent-encoded to stay a single path segment.
  hold(R"("a/b?c#d")", R"({"path": "docs/c.md"})");

  const struct {
    const char* name;
    std::string target;
    std::string location;
  } kCases[] = {
      {"the decision's review URL", held.substr(origin.size()),
       "/?tab=reviews&attempt=attempt-1&project=acme%2Fapp"},
      {"the room named by the payload", "/reviews/room%20write",
       "/?tab=reviews&attempt=room%20write&project=project-9%20room"},
      {"an id holding / ? and #, its path segment encoded", "/reviews/a%2Fb%3Fc%23d",
       "/?tab=reviews&attempt=a%2Fb%3Fc%23d&project=acme%2Fapp"},
      {"an id no attempt has", "/reviews/attempt-unknown", "/?tab=reviews&attempt=attempt-unknown"},
      {"a query is not part of the id", "/reviews/attempt-1?x=1",
       "/?tab=reviews&attempt=attempt-1&project=acme%2Fapp"},
  };
  // GET and HEAD must both give a 302 with an empty body and no non-zero Content-Length. An
  // unknown id gets no project parameter, and a query after the id is ignored.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (const std::string method : {"GET", "HEAD"}) {
      const ClientResponse redirect = send(method, c.target, {credentials()});
      EXPECT_EQ(redirect.status, 302) << method;
      EXPECT_EQ(redirect.header("Location"), c.location) << method;
      EXPECT_EQ(redirect.header("Content-Length").value_or("0"), "0") << method;
      EXPECT_EQ(redirect.body, "");
    }
  }

  // Without credentials the review link gets 401 and no redirect; other methods get 405.
  const ClientResponse anonymous = send("GET", "/reviews/attempt-1", {});
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.header("Location"), std::nullopt);
  EXPECT_EQ(anonymous.body, "Authentication required");
  EXPECT_EQ(send("POST", "/reviews/attempt-1", {credentials(), kJson}, "{}").status, 405);
  EXPECT_EQ(send("DELETE", "/reviews/attempt-1", {credentials()}).status, 405);
}

}  // namespace
}  // namespace quor::api
