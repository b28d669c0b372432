// Connecting a GitHub account: a pasted token, and the OAuth web flow against the fake's
// token endpoint, with the flow's clock held by the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "api/api_testing.h"
#include "api/github.h"
#include "runtime/fault_testing.h"
#include "store/meta_keys.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names
using github::testing::FakeAnswer;
using github::testing::GithubFake;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The client id shared by the fake's OAuth app and the settings, and expected verbatim (it has no
// reserved characters) in the authorize URL and the token form.
constexpr std::string_view kClientId = "Iv1.client";
constexpr std::string_view kClientSecret = "oauth-secret-1";
// The redirect URI the flow builds under these test settings; the fake registers the same value in
// SetUp.
constexpr std::string_view kCallback = "http://127.0.0.1:8788/api/connect/github/callback";
// kCallback percent-encoded, with ':' as %3A and '/' as %2F, as it must appear in both the
// authorize URL and the exchange form.
constexpr std::string_view kCallbackEncoded =
    "http%3A%2F%2F127.0.0.1%3A8788%2Fapi%2Fconnect%2Fgithub%2Fcallback";
// The single body given to every refused state: never started, replaced, wrong, expired or already
// used.
const std::string kMismatch = R"({"error":"GitHub OAuth state mismatch."})";

// Each test starts with the fake's OAuth app registered, a pasted token the fake knows, and
// settings carrying both the client id and the secret.
class GithubOauth : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The fake is given the same id, secret and callback that settings() puts in the service
    // config.
    fake_.set_oauth_app(std::string(kClientId), std::string(kClientSecret), std::string(kCallback));
    // The fake maps "ghp_pasted" to the login "paster", which the pasted-token tests expect back.
    fake_.add_user_token("ghp_pasted", "paster");
    reconfigure(settings());
  }

  // Either flag set to false leaves that field unset, so tests can reach the "is not configured"
  // refusals; the App itself is off.
  service::ServiceConfig settings(bool client_id = true, bool client_secret = true) {
    service::ServiceConfig s = github_settings(fake_, /*app=*/false);
    if (client_id) s.github.oauth_client_id = std::string(kClientId);
    if (client_secret) s.github.oauth_client_secret = std::string(kClientSecret);
    return s;
  }

  // The lambda reads now_ through this on every call, so moving now_ after start() moves the
  // flow's time with no restart.
  service::Clock clock() {
    return [this] { return now_; };
  }

  // Starts a flow; its state.
  std::string start() {
    // The state is everything after "&state=", whose length is 7: for
    // "...&scope=read%3Auser&state=ab12", at points at the '&' and substr(at + 7) is "ab12". This
    // relies on state being the last parameter.
    const http::Response response = github_oauth_start(services(), clock());
    EXPECT_EQ(response.status, 302) << response.body;
    const std::string location(response.headers.get("Location").value_or(""));
    const size_t at = location.find("&state=");
    EXPECT_NE(at, std::string::npos) << location;
    // An empty string is returned when no state is found, so the test goes on to a failing
    // expectation instead of throwing.
    return at == std::string::npos ? "" : location.substr(at + 7);
  }

  // The raw-query overload lets tests send malformed queries; the two-argument form joins code and
  // state unencoded, which works only because the codes and states used here need no encoding.
  http::Response callback(const std::string& query) {
    return github_oauth_callback(services(), query, clock());
  }
  http::Response callback(const std::string& code, const std::string& state) {
    return callback("code=" + code + "&state=" + state);
  }

  // Counts every recorded request to the token endpoint, which shows whether, and how often, a
  // callback reached the code exchange.
  size_t token_requests() const {
    size_t count = 0;
    for (const auto& request : fake_.requests()) {
      count += request.path == "/login/oauth/access_token" ? 1 : 0;
    }
    return count;
  }

  GithubFake fake_;
  // A fixed start time; tests move only its seconds.
  records::Timestamp now_{1'700'000'000, 0};
};

// The scope is encoded like the other parameters: unset gives the default read:user, blank gives
// an empty scope, and "repo read:org" has its space as %20 and ':' as %3A.
TEST_F(GithubOauth, StartRedirectsToTheAuthorizePageWithEachPartEncoded) {
  const struct {
    const char* name;
    std::optional<std::string> scope;  // nothing: the default
    std::string encoded;
  } kCases[] = {
      {"default scope", std::nullopt, "read%3Auser"},
      {"blank scope asks for none", "", ""},
      {"scope as set", "repo read:org", "repo%20read%3Aorg"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    service::ServiceConfig s = settings();
    if (c.scope) s.github.oauth_scope = *c.scope;
    reconfigure(s);
    const http::Response response = github_oauth_start(services(), clock());
    ASSERT_EQ(response.status, 302);
    EXPECT_EQ(response.body, "");
    const std::string location(response.headers.get("Location").value_or(""));
    // The state in the URL must equal the one stored under the meta key, so start stores its state
    // before it redirects.
    const std::string state = meta(store::meta::kGithubOauthState).value_or("<none>");
    EXPECT_EQ(location, fake_.base_url() + "/login/oauth/authorize?client_id=Iv1.client" +
                            "&redirect_uri=" + std::string(kCallbackEncoded) +
                            "&scope=" + c.encoded + "&state=" + state);
    // A version-4 UUID shape: the third group starts with 4, and the fourth group starts with 8,
    // 9, a or b.
    EXPECT_THAT(state, ::testing::MatchesRegex(
                           "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  }

  // A gateway ending in '/' must not give a doubled slash: the redirect URI has exactly one %2F
  // before "api".
  service::ServiceConfig trailing = settings();
  trailing.public_gateway = "https://gate.example.com/";
  reconfigure(trailing);
  const std::string location(
      github_oauth_start(services(), clock()).headers.get("Location").value_or(""));
  EXPECT_THAT(location,
              HasSubstr("&redirect_uri=https%3A%2F%2Fgate.example.com%2Fapi%2Fconnect%2Fgithub"
                        "%2Fcallback&"));

  // Without a client id, start refuses with 400 and stores no redirect.
  reconfigure(settings(/*client_id=*/false));
  const http::Response refused = github_oauth_start(services(), clock());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"error":"GITHUB_OAUTH_CLIENT_ID is not configured."})");
}

// A good callback redirects to "/?github=connected", makes the OAuth token the active one, and
// stores the login and a subject of "oauth:" plus the login.
TEST_F(GithubOauth, CallbackConnectsOnceAndTheSameUrlIsThenRefused) {
  fake_.add_oauth_code("code-1", "gho_oauth_token", "octo-oauth");
  const std::string state = start();
  const http::Response connected = callback("code-1", state);
  ASSERT_EQ(connected.status, 302) << connected.body;
  EXPECT_EQ(connected.headers.get("Location"), "/?github=connected");
  EXPECT_EQ(connected.body, "");
  EXPECT_EQ(rt()->github().token(), "gho_oauth_token");
  EXPECT_EQ(meta("github_credential_subject"), "oauth:octo-oauth");
  EXPECT_EQ(meta("github_login"), "octo-oauth");

  // The form: its fields in order, the redirect URI plain once decoded.
  std::optional<github::testing::RecordedRequest> exchange;
  // Keeps the last token-endpoint request; the ASSERT below needs there to be one.
  for (const auto& request : fake_.requests()) {
    if (request.path == "/login/oauth/access_token") exchange = request;
  }
  ASSERT_TRUE(exchange.has_value());
  // Form fields in a fixed order: client_id, client_secret, code, redirect_uri, with only the URI
  // needing encoding.
  EXPECT_EQ(exchange->body,
            "client_id=Iv1.client&client_secret=oauth-secret-1&code=code-1"
            "&redirect_uri=" +
                std::string(kCallbackEncoded));
  EXPECT_EQ(http::read_query_map(exchange->body)["redirect_uri"], kCallback);
  EXPECT_EQ(exchange->header("Accept"), "application/json");

  // The first callback used up the state, so replaying the same URL gets 401 and no second
  // exchange.
  const http::Response again = callback("code-1", state);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, kMismatch);
  EXPECT_EQ(token_requests(), 1u);
}

TEST_F(GithubOauth, OnlyThePendingLiveStateIsAccepted) {
  fake_.add_oauth_code("code-1", "gho_1", "octo");
  fake_.add_oauth_code("code-2", "gho_2", "octo");

  // A well-formed UUID is refused when no flow has started, so the state's shape alone is never
  // enough.
  EXPECT_EQ(callback("code-1", "3f0c9a52-1b7e-4d2a-9c41-0e5b6f7a8d90").body, kMismatch)
      << "before any start";

  const std::string first = start();
  // Each start makes a new state and replaces the pending one, so only the second is live.
  const std::string second = start();
  EXPECT_NE(first, second);
  EXPECT_EQ(callback("code-1", first).status, 401) << "replaced by the second start";
  // The state must match exactly: 35 of its 36 characters, or one extra character, are both
  // refused.
  EXPECT_EQ(callback("code-1", second.substr(0, 35)).status, 401) << "a prefix";
  EXPECT_EQ(callback("code-1", second + "0").status, 401) << "longer";

  // The state lives ten minutes from its start.
  const records::Timestamp started = now_;
  // The state lives while now is below start plus 600 seconds. Refusing it at 600 does not clear
  // it, since moving back to 599 still lets it connect.
  now_.seconds = started.seconds + 600;
  EXPECT_EQ(callback("code-1", second).body, kMismatch) << "at the end of its life";
  now_.seconds = started.seconds + 599;
  EXPECT_EQ(callback("code-1", second).status, 302) << "a second before";
  // Only the one accepted callback reached the exchange; every refusal above stopped before it.
  EXPECT_EQ(token_requests(), 1u);
}

// The state is checked first, and refusals that come after it leave the pending state in place and
// make no exchange.
TEST_F(GithubOauth, StateIsCheckedFirstAndKeptByRefusalsBeforeTheExchange) {
  fake_.add_oauth_code("code-1", "gho_1", "octo");
  reconfigure(settings(/*client_id=*/false, /*client_secret=*/false));
  // Even with neither client field set, a wrong state gets the mismatch body and not a
  // configuration error.
  EXPECT_EQ(callback("code-1", "not-the-state").body, kMismatch) << "even with no client id";

  reconfigure(settings());
  const std::string state = start();
  // The settings are made with the fixture's helper. GitHub's error redirect carries no code, and
  // two codes are refused; these query errors come back as plain text, not JSON.
  const struct {
    const char* name;
    service::ServiceConfig settings;
    std::string query;
    std::string body;
  } kRefusals[] = {
      {"no client id", settings(false, true), "code=code-1&state=" + state,
       R"({"error":"GITHUB_OAUTH_CLIENT_ID is not configured."})"},
      {"no client secret", settings(true, false), "code=code-1&state=" + state,
       R"({"error":"GITHUB_OAUTH_CLIENT_SECRET is not configured."})"},
      {"no code (GitHub's error redirect)", settings(), "error=access_denied&state=" + state,
       "Failed to deserialize query string: missing field `code`"},
      {"code twice", settings(), "code=code-1&code=x&state=" + state,
       "Failed to deserialize query string: duplicate field `code`"},
  };
  for (const auto& c : kRefusals) {
    SCOPED_TRACE(c.name);
    reconfigure(c.settings);
    const http::Response refused = callback(c.query);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.body, c.body);
    // After each refusal the state is still stored, so the final good callback below still
    // connects.
    EXPECT_EQ(meta(store::meta::kGithubOauthState), state);
  }
  EXPECT_EQ(token_requests(), 0u);
  reconfigure(settings());
  EXPECT_EQ(callback("code-1", state).status, 302);
}

// Each case starts a fresh flow. Once the single token POST is sent, the state is used up whatever
// the outcome, and nothing is connected.
TEST_F(GithubOauth, ExchangeFailuresAnswer400AndUseTheStateUp) {
  const std::string endpoint = fake_.base_url() + "/login/oauth/access_token";
  const struct {
    const char* name;
    std::optional<FakeAnswer> answer;  // nothing: the fake's own (the code is unknown)
    std::string error;
    bool prefix = false;
  } kCases[] = {
      {"GitHub's JSON error", std::nullopt, "GitHub did not return an access token."},
      {"blank token", FakeAnswer::json(200, Json{{"access_token", "  "}}),
       "GitHub did not return an access token."},
      {"token not text", FakeAnswer::json(200, Json{{"access_token", 7}}),
       "GitHub did not return an access token."},
      {"not JSON", FakeAnswer::non_json(), "Failed to read JSON: ", true},
      {"error status", FakeAnswer::status_only(502), endpoint + ": status code 502"},
      {"redirect", FakeAnswer::redirect(307, "/elsewhere"),
       endpoint + ": refused to follow a redirect to " + fake_.base_url() + "/elsewhere"},
      {"token GitHub does not know", FakeAnswer::json(200, Json{{"access_token", "gho_x"}}),
       fake_.base_url() + "/user: status code 401"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Clearing answers and requests puts each case's override and request count back to zero.
    fake_.clear_answers();
    fake_.clear_requests();
    if (c.answer) fake_.set_answer("POST", "/login/oauth/access_token", *c.answer);
    const std::string state = start();
    const http::Response refused = callback("secret-code", state);
    EXPECT_EQ(refused.status, 400);
    const std::string error = parse_json(refused.body).value("error", "");
    // Only the non-JSON case checks a prefix, because the parser's message goes on past "Failed to
    // read JSON: ".
    if (c.prefix) {
      EXPECT_THAT(error, StartsWith(c.error));
    } else {
      EXPECT_EQ(error, c.error);
    }
    // No error body may echo the client secret, the code, the returned token or the state.
    for (const std::string& hidden :
         {std::string(kClientSecret), std::string("secret-code"), std::string("gho_x"), state}) {
      EXPECT_EQ(refused.body.find(hidden), std::string::npos) << hidden;
    }
    EXPECT_EQ(token_requests(), 1u) << "one POST, never re-sent";
    // A redirect from the token endpoint is not followed, so the fake never sees a request for
    // /elsewhere.
    for (const auto& request : fake_.requests()) EXPECT_NE(request.path, "/elsewhere");
    // A failed exchange still uses up the state: the same callback now gets the mismatch.
    EXPECT_EQ(callback("secret-code", state).body, kMismatch);
    EXPECT_EQ(rt()->github().token(), std::nullopt);
    EXPECT_EQ(meta("github_login"), std::nullopt);
  }
}

TEST_F(GithubOauth, StoreRefusalsAnswer400AndConnectNothing) {
  using runtime::testing::refuse_writes;
  fake_.add_oauth_code("code-1", "gho_1", "octo");
  const std::string state = start();
  // Credential writes are refused from here on, so both connect paths fail when they store the
  // token.
  refuse_writes(db(), "credentials", "subject", "%");
  const struct {
    const char* name;
    std::function<http::Response()> call;
  } kVaultRefusals[] = {
      {"OAuth token", [&] { return callback("code-1", state); }},
      {"pasted token", [&] { return connect_github(services(), ConnectGithub{"ghp_pasted"}); }},
  };
  for (const auto& c : kVaultRefusals) {
    SCOPED_TRACE(c.name);
    const http::Response refused = c.call();
    EXPECT_EQ(refused.status, 400);
    EXPECT_THAT(refused.body, HasSubstr("refused by test"));
    EXPECT_EQ(meta("github_login"), std::nullopt);
    EXPECT_EQ(meta("github_credential_subject"), std::nullopt);
  }
  // The OAuth case above used up the state before its credential write failed.
  EXPECT_EQ(callback("code-1", state).body, kMismatch) << "used up by the exchange";

  // The state cannot be used up: the callback stops before the exchange.
  const std::string second = start();
  // With the state key unwritable, the callback cannot use up the state, so it refuses before the
  // exchange and the count stays at 1. A new start also fails, because it cannot store its state.
  refuse_writes(db(), "meta", "k", "github_oauth_state");
  const http::Response unconsumed = callback("code-2", second);
  EXPECT_EQ(unconsumed.status, 400);
  EXPECT_THAT(unconsumed.body, HasSubstr("refused by test"));
  EXPECT_EQ(token_requests(), 1u);
  EXPECT_EQ(github_oauth_start(services(), clock()).status, 400);

  // A state is never pending without its end of life.
  open(runtime::RuntimeConfig::default_config(), settings());
  refuse_writes(db(), "meta", "k", "github_oauth_state_expires_at");
  const http::Response refused = github_oauth_start(services(), clock());
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.headers.get("Location"), std::nullopt);
  EXPECT_EQ(meta(store::meta::kGithubOauthState), std::nullopt);
}

// Pasting after OAuth switches the stored login to "paster" and stores the pasted token as the
// "dev-fallback" credential, while the OAuth token stays active.
TEST_F(GithubOauth, PastedTokenAfterOauthChangesTheLoginButNotTheToken) {
  fake_.add_oauth_code("code-1", "gho_oauth_token", "octo-oauth");
  ASSERT_EQ(callback("code-1", start()).status, 302);
  const http::Response pasted = connect_github(services(), ConnectGithub{"ghp_pasted"});
  ASSERT_EQ(pasted.status, 200) << pasted.body;
  EXPECT_EQ(pasted.body, R"({"connected":true,"login":"paster"})");
  EXPECT_EQ(meta("github_login"), "paster");
  EXPECT_EQ(rt()->github().read_credential("dev-fallback"), "ghp_pasted");
  EXPECT_EQ(rt()->github().token(), "gho_oauth_token");
}

// A pasted token is kept only if GitHub's /user accepts it. Unknown or all-space tokens get 400
// naming the /user URL, and nothing is stored.
TEST_F(GithubOauth, PastedTokenNeedsALoginFromGithub) {
  const struct {
    const char* name;
    std::string token;
    int status;
    std::string body;
  } kCases[] = {
      {"unknown token", "ghp_unknown", 400,
       R"({"error":")" + fake_.base_url() + R"(/user: status code 401"})"},
      {"only spaces", "   ", 400,
       R"({"error":")" + fake_.base_url() + R"(/user: status code 401"})"},
      {"known token", "ghp_pasted", 200, R"({"connected":true,"login":"paster"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::Response response = connect_github(services(), ConnectGithub{c.token});
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
    // The token is active only on success; on 400 no token and no login remain.
    EXPECT_EQ(rt()->github().token(), c.status == 200 ? std::optional(c.token) : std::nullopt);
    EXPECT_EQ(meta("github_login"),
              c.status == 200 ? std::optional<std::string>("paster") : std::nullopt);
  }
}

}  // namespace
}  // namespace quor::api
