// Tool calls forwarded to the real gateway binary (fresh SQLite store, free loopback port):
// what the connector posts is read back from the gateway's own records.

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "mcp/connector.h"
#include "mcp/fake_gateway.h"
#include "mcp/tool_call.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/base64.h"

namespace quor::mcp {
namespace {

using test_support::Env;
using test_support::fetch;
using test_support::free_port;
using test_support::GatewayProcess;

using test_support::parse;

// Serializes with the canonical compact writer, so payloads compare as exact strings. The expected
// strings below list keys in alphabetical order with no spaces, for example "path" before "repo".
std::string compact(const Json& value) { return canonical::to_compact_json(value); }

// The same pair configures the gateway in start_with_basic_auth, builds the fixture's own
// Authorization header, and builds the connector's header in the authentication test.
const std::string kUser = "ops";
const std::string kPassword = "s3cret-pass";

// Each test launches its own gateway process. auth_header_ stays empty unless
// start_with_basic_auth ran, so the read-back helpers then send no Authorization header.
class Forwarding : public ::testing::Test {
 protected:
  // Payload export is switched on because stored_envelope reads what the connector posted through
  // the export route. The ASSERT only leaves this helper, with the gateway's error output
  // attached.
  void start(Env env = {}) {
    env.emplace("QUOR_ALLOW_PAYLOAD_EXPORT", "1");
    // The gateway gets no command-line arguments; all of its configuration travels in the
    // environment.
    gateway_ = std::make_unique<GatewayProcess>(QUOR_GATEWAY_BINARY, std::vector<std::string>{},
                                                std::move(env));
    ASSERT_TRUE(gateway_->wait_ready()) << gateway_->err();
    // The port is known only once the process is ready. Until then port_ stays 0, and base() and
    // every fetch depend on it.
    port_ = gateway_->port();
  }
  void start_with_basic_auth() {
    start({{"QUOR_GATEWAY_USER", kUser}, {"QUOR_GATEWAY_PASSWORD", kPassword}});
    // Encodes "ops:s3cret-pass" the same way the connector's setting is built later, so exports
    // and evidence reads pass the gateway's check.
    auth_header_ = {"Authorization: Basic " + util::base64_encode(kUser + ":" + kPassword)};
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // No repo, project or authorization is set here. agent_id is later matched against the stored
  // envelope.
  McpSettings settings() const {
    McpSettings s;
    s.gateway_base = base();
    s.agent_id = "codex-test";
    return s;
  }

  // The expected value holds the tool result, including gateway refusals that carry isError; the
  // error branch holds only fatal text. A fatal outcome is recorded as a non-fatal failure, and an
  // empty Json comes back so the test keeps going.
  static Json call(McpSession& session, const std::string& name, Json arguments) {
    auto result = call_tool(session, ToolCall{name, std::move(arguments)});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    return result.value_or(Json());
  }
  static std::string text(const Json& result) {
    return result.at("content").at(0).at("text").get<std::string>();
  }
  // Only the presence of the key is checked, not its value.
  static bool is_error(const Json& result) { return result.contains("isError"); }

  // The envelope the gateway stored for the attempt that a text result reports.
  Json stored_envelope(const Json& result) {
    EXPECT_FALSE(is_error(result)) << text(result);
    // The attempt id comes from the JSON inside the result text, so this needs a successful,
    // non-error result.
    const std::string attempt = parse(text(result)).at("attempt_id").get<std::string>();
    std::vector<std::string> headers = {"Content-Type: application/json"};
    headers.insert(headers.end(), auth_header_.begin(), auth_header_.end());
    // The export route takes an operator id and a reason in a JSON body. Any Basic header is
    // appended after the content type.
    auto exported = fetch(port_, "POST", "/api/payloads/" + attempt + "/export", headers,
                          R"({"operator_id": "ops", "reason": "test"})");
    EXPECT_TRUE(exported && exported->status == 200) << (exported ? exported->body : "no answer");
    return exported ? parse(exported->body).at("envelope") : Json();
  }
  // Counts the entries under "decisions" in the evidence export. The tests use it to tell how many
  // calls reached the gateway, including zero for calls that were refused.
  size_t stored_decisions() {
    auto evidence = fetch(port_, "GET", "/api/evidence/export", auth_header_);
    EXPECT_TRUE(evidence && evidence->status == 200);
    return evidence ? parse(evidence->body).at("decisions").size() : 0;
  }

  // Stays 0 in the test that never calls start().
  uint16_t port_ = 0;
  std::unique_ptr<GatewayProcess> gateway_;
  std::vector<std::string> auth_header_;
};

TEST_F(Forwarding, CallsBecomeAttemptsAndTheSessionFollowsTheRepository) {
  start();
  McpSession session(settings());

  // No session repository yet: exactly the agent's arguments are the payload.
  const Json opened = call(session, "open_pr", parse(R"({"repo": "acme/api", "title": "Fix"})"));
  ASSERT_FALSE(is_error(opened)) << text(opened);
  EXPECT_EQ(opened.at("content")[0].at("type"), "text");
  const Json answer = parse(text(opened));
  EXPECT_EQ(answer.at("disposition"), "observed");
  EXPECT_EQ(answer.at("origin"), "mcp");
  // The pretty form: two spaces a level, sorted keys.
  EXPECT_TRUE(text(opened).starts_with("{\n  \"attempt_id\": \"attempt-")) << text(opened);
  // The payload must match the arguments exactly: no repo or project is added when the session has
  // neither.
  const Json envelope = stored_envelope(opened);
  EXPECT_EQ(compact(envelope.at("payload")), R"({"repo":"acme/api","title":"Fix"})");
  EXPECT_EQ(envelope.at("agent_id"), "codex-test");
  EXPECT_EQ(envelope.at("action_class"), "open_pr");
  // The session takes its repository from the first call's arguments. No project id is set,
  // because the settings carry none.
  EXPECT_EQ(session.current_repo, "acme/api");
  EXPECT_EQ(session.current_project_id, std::nullopt);

  // A later call without repo carries the session's.
  const Json read = call(session, "read_files", parse(R"({"path": "README.md"})"));
  // The session's repo is merged into the payload, where it sorts after "path".
  EXPECT_EQ(compact(stored_envelope(read).at("payload")),
            R"({"path":"README.md","repo":"acme/api"})");
  // Both calls became stored decisions.
  EXPECT_EQ(stored_decisions(), 2u);
}

// The settings start every session with project-7 and acme/api. Each case checks the posted
// payload and the session state after one call.
TEST_F(Forwarding, SessionProjectAndRepositoryAdditions) {
  start();
  McpSettings s = settings();
  s.project_id = "project-7";
  s.repo = "acme/api";
  // project_after and repo_after are the session's state once the call has returned, not the
  // payload's contents.
  const struct {
    const char* name;
    std::string tool;
    std::string arguments;
    std::string payload;
    std::optional<std::string> project_after;
    std::string repo_after;
  } cases[] = {
      {"both added", "read_files", R"({"path": "a.md"})",
       R"({"path":"a.md","project_id":"project-7","repo":"acme/api"})", "project-7", "acme/api"},
      {"the agent's project id stays", "read_files", R"({"project_id": 5})",
       R"({"project_id":5,"repo":"acme/api"})", "project-7", "acme/api"},
      {"same repository as a URL keeps the project; the URL travels unchanged", "read_files",
       R"({"repo": "https://github.com/acme/api.git"})",
       R"({"project_id":"project-7","repo":"https://github.com/acme/api.git"})", "project-7",
       "acme/api"},
      {"another repository drops the project", "read_files", R"({"repo": "acme/web"})",
       R"({"repo":"acme/web"})", std::nullopt, "acme/web"},
      {"a server-prefixed known name is forwarded", "mcp__github__create_pull_request",
       R"({"title": "x"})", R"({"project_id":"project-7","repo":"acme/api","title":"x"})",
       "project-7", "acme/api"},
  };
  // All cases share one gateway but get a fresh McpSession each. A repository switch in one case
  // therefore cannot leak into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    McpSession session(s);
    const Json result = call(session, c.tool, parse(c.arguments));
    EXPECT_EQ(compact(stored_envelope(result).at("payload")), c.payload);
    // In the URL case the payload keeps the URL while the session holds the plain slug. The
    // project survives because that slug equals the session's repo.
    EXPECT_EQ(session.current_project_id, c.project_after);
    EXPECT_EQ(session.current_repo, c.repo_after);
  }
}

// Each case is refused before anything is posted. An unknown tool still moves the session to its
// repo argument, and a NUL check covers every file in a call's list, not only a top-level path.
TEST_F(Forwarding, RefusedCallsPostNothing) {
  start();
  // The tail of the no-repository text; each case puts the tool name in front of it.
  const std::string kNoRepo =
      "` is for, so it recorded nothing. Every action belongs to exactly one repository. Call "
      "attach_repo with the repository (\"owner/name\") first, or pass `repo` on this call.";
  McpSettings with_repo = settings();
  with_repo.repo = "acme/api";
  const struct {
    const char* name;
    McpSettings settings;
    std::string tool;
    Json arguments;
    std::string text;
    std::optional<std::string> repo_after;
  } cases[] = {
      {"unknown tool; its repository switch still happens", settings(), "frobnicate",
       parse(R"({"repo": "acme/x"})"), "unknown tool frobnicate", "acme/x"},
      {"empty name", settings(), "", Json::object(), "unknown tool ", std::nullopt},
      {"no repository anywhere", settings(), "deploy", Json::object(),
       "Quor could not tell which repository `deploy" + kNoRepo, std::nullopt},
      {"repo of blanks", settings(), "deploy", parse(R"({"repo": "  "})"),
       "Quor could not tell which repository `deploy" + kNoRepo, std::nullopt},
      {"repo not a text", settings(), "deploy", parse(R"({"repo": 7})"),
       "Quor could not tell which repository `deploy" + kNoRepo, std::nullopt},
      {"arguments null, even with a session repository", with_repo, "open_pr", Json(nullptr),
       "Quor could not tell which repository `open_pr" + kNoRepo, "acme/api"},
      {"arguments an array", with_repo, "open_pr", Json::array({1}),
       "Quor could not tell which repository `open_pr" + kNoRepo, "acme/api"},
      {"a path holding U+0000: the gateway would answer only 400", with_repo,
       "apply_patch_to_branch", parse(R"({"path": "src/payments/x.py\u0000.md"})"),
       "path must not contain the NUL character (U+0000)", "acme/api"},
      {"one of a call's files", settings(), "push_files",
       parse(R"({"repo": "acme/x", "files": [{"path": "a.md"}, {"path": "b\u0000.py"}]})"),
       "path must not contain the NUL character (U+0000)", "acme/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases built from with_repo start with acme/api in the session, so non-object arguments are
    // refused even though a session repository exists.
    McpSession session(c.settings);
    const Json result = call(session, c.tool, c.arguments);
    EXPECT_TRUE(is_error(result));
    EXPECT_EQ(text(result), c.text);
    EXPECT_EQ(session.current_repo, c.repo_after);
  }
  // Zero decisions after every case means none of the refused calls reached the gateway.
  EXPECT_EQ(stored_decisions(), 0u);
}

TEST_F(Forwarding, BasicAuthenticationRightAndWrong) {
  start_with_basic_auth();
  McpSettings right = settings();
  // Carries the same credentials the gateway was started with.
  right.authorization = "Basic " + util::base64_encode(kUser + ":" + kPassword);
  McpSession good(right);
  const Json accepted = call(good, "open_pr", parse(R"({"repo": "acme/api"})"));
  EXPECT_FALSE(is_error(accepted)) << text(accepted);

  // There are two wrong cases: no Authorization at all, and the right user with a wrong password.
  for (const std::optional<std::string>& header :
       {std::optional<std::string>(),
        std::optional<std::string>("Basic " + util::base64_encode("ops:wrong"))}) {
    McpSettings wrong = settings();
    wrong.authorization = header;
    McpSession bad(wrong);
    const Json refused = call(bad, "open_pr", parse(R"({"repo": "acme/api"})"));
    EXPECT_TRUE(is_error(refused));
    // The error text is the route URL followed by the status code, built from the plain loopback
    // base.
    EXPECT_EQ(text(refused), base() + "/v1/write-attempts: status code 401");
  }
  // Only the accepted call was stored.
  EXPECT_EQ(stored_decisions(), 1u);
}

TEST_F(Forwarding, BaseEndingInSlashesStillReachesTheRoute) {
  start();
  McpSettings s = settings();
  s.gateway_base = base() + "//";
  McpSession session(s);
  const Json result = call(session, "open_pr", parse(R"({"repo": "acme/api"})"));
  EXPECT_FALSE(is_error(result)) << text(result);
  EXPECT_EQ(stored_decisions(), 1u);
}

// A tools/call with no id is a notification. The connector still posts it, writes nothing back,
// and the run ends successfully when input runs out.
TEST_F(Forwarding, CallWithoutIdIsForwardedButNotAnswered) {
  start();
  std::istringstream in(
      R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"open_pr","arguments":{"repo":"a/b"}}})"
      "\n");
  std::ostringstream out;
  ASSERT_TRUE(run_connector(settings(), in, out).has_value());
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(stored_decisions(), 1u);
}

// No gateway is started; the base points at a port from free_port. Two calls in a row show that a
// failure neither ends the session nor stops the repo from switching.
TEST_F(Forwarding, GatewayDownIsAToolErrorAndTheSessionGoesOn) {
  McpSettings s;
  s.gateway_base = "http://127.0.0.1:" + std::to_string(free_port());
  McpSession session(s);
  for (int i = 0; i < 2; ++i) {
    const Json result = call(session, "open_pr", parse(R"({"repo": "acme/api"})"));
    EXPECT_TRUE(is_error(result));
    EXPECT_TRUE(text(result).starts_with(s.gateway_base + "/v1/write-attempts: ")) << text(result);
  }
  EXPECT_EQ(session.current_repo, "acme/api");
}

}  // namespace
}  // namespace quor::mcp

namespace quor::mcp {
namespace {

using testing::FakeGateway;

// Answers only a fake can give: a success that is not JSON, and a redirect.
TEST(ForwardingOddAnswers, NonJsonSuccessIsFatalAndRedirectsDropCredentials) {
  // A 2xx answer that is not JSON makes call_tool fail outright instead of returning a tool result
  // with isError.
  FakeGateway::Options not_json;
  not_json.attempts = FakeGateway::AttemptAnswer::kNotJson;
  FakeGateway plain(not_json);
  McpSettings s;
  s.gateway_base = plain.base();
  McpSession session(s);
  auto fatal = call_tool(session, ToolCall{"open_pr", parse(R"({"repo": "a/b"})")});
  ASSERT_FALSE(fatal.has_value());
  EXPECT_TRUE(
      fatal.error().starts_with(plain.base() + "/v1/write-attempts: the answer is not JSON"))
      << fatal.error();

  // The fake answers with a redirect to /moved, and that path answers 403. The tool result names
  // the final URL and the one it was redirected from.
  FakeGateway::Options redirect;
  redirect.attempts = FakeGateway::AttemptAnswer::kRedirect;
  FakeGateway moving(redirect);
  McpSettings r;
  r.gateway_base = moving.base();
  r.authorization = "Basic dTpw";
  McpSession redirected(r);
  auto result = call_tool(redirected, ToolCall{"open_pr", parse(R"({"repo": "a/b"})")});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(result->at("content").at(0).at("text"),
            moving.base() + "/moved/v1/write-attempts: status code 403 (redirected from " +
                moving.base() + "/v1/write-attempts)");
  const auto requests = moving.requests();
  // Two requests were recorded: the original and the followed redirect. Only the first carried the
  // configured Authorization.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].authorization, "Basic dTpw");
  EXPECT_EQ(requests[1].path, "/moved/v1/write-attempts");
  EXPECT_EQ(requests[1].authorization, std::nullopt);
}

}  // namespace
}  // namespace quor::mcp
