/*
 * Tests the Basic authentication gate: basic_auth_config reads environment variables into a
 * BasicAuthConfig, and http::basic_auth turns that config into a check run on a request before any
 * handler. The cases cover which Authorization headers are admitted and which paths need no
 * credentials. They also cover which variables supply the user and password and how they fall
 * back, a password read from a file, and a half configuration that must both report a start-up
 * error and admit no one.
 */
#include "http/basic_auth.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "main/config.h"
#include "util/base64.h"
#include "util/env.h"

namespace quor::main {
namespace {

using http::BasicAuthConfig;
using http::Request;
using http::Response;
using http::text_response;
using Variables = std::map<std::string, std::string, std::less<>>;

// Builds the config from the given map, so each test controls exactly which variables are set.
BasicAuthConfig basic_auth_of(const Variables& variables) {
  return basic_auth_config(util::Env::of(variables));
}

// The start-up refusal of a half configuration, else nothing.
std::optional<std::string> refusal_of(const BasicAuthConfig& config) {
  // Only the half state carries a start-up error; off and on both give nothing, so every valid
  // setup is expected to yield nullopt here.
  if (config.state != BasicAuthConfig::State::kHalf) return std::nullopt;
  return config.error;
}

// The answer to GET `path` behind the gate built from `config`.
Response answer_with(const BasicAuthConfig& config, const std::string& path,
                     std::initializer_list<std::string> authorization = {}) {
  Request request = Request::from_target("GET", path);
  // Each value becomes its own Authorization header, in the order given, so the two-header checks
  // can put the wrong credentials first or second.
  for (const std::string& value : authorization) request.headers.add("Authorization", value);
  // A nullopt from the gate means the request passed, and value_or stands in a 200 'handler' reply
  // for it, so each test reads admission from the status alone.
  return http::basic_auth(config)(request).value_or(text_response(200, "handler"));
}

class BasicAuthTest : public ::testing::Test {
 protected:
  // The answer to GET `path` under the variables set so far.
  Response answer(const std::string& path, std::initializer_list<std::string> authorization = {}) {
    // The config is rebuilt from env_ on every call, so variables a test sets before calling apply
    // to that answer.
    return answer_with(basic_auth_of(env_), path, authorization);
  }

  static std::string basic(const std::string& credentials) {
    return "Basic " + util::base64_encode(credentials);
  }

  Variables env_;
};

// A refusal must carry the whole 401 reply, with its challenge, content type and body, not the
// status alone.
void expect_refused(const Response& response, const std::string& label) {
  EXPECT_EQ(response.status, 401) << label;
  EXPECT_EQ(response.headers.get("www-authenticate"), "Basic realm=\"Quor MVP\"") << label;
  EXPECT_EQ(response.headers.get("content-type"), "text/plain; charset=utf-8") << label;
  EXPECT_EQ(response.body, "Authentication required") << label;
}

TEST_F(BasicAuthTest, AuthorizationHeaders) {
  env_["QUOR_GATEWAY_USER"] = "ops";
  env_["QUOR_GATEWAY_PASSWORD"] = "s3cret";
  struct Case {
    std::optional<std::string> header;  // nothing: no header
    bool admitted;
  };
  // Only the first header is well formed and right; the rest vary the scheme's case, the spacing,
  // the padding, stray bytes, or the decoded user and password, and each must be refused; for
  // example 'ops:s3cre' and 'ops:s3crett' show that neither a prefix nor an extension of the
  // password passes.
  const Case kCases[] = {
      {basic("ops:s3cret"), true},
      {std::nullopt, false},
      {"", false},
      {"Basic", false},
      {"Basic ", false},
      {"basic " + util::base64_encode("ops:s3cret"), false},
      {"BASIC " + util::base64_encode("ops:s3cret"), false},
      {"Basic  " + util::base64_encode("ops:s3cret"), false},
      {"Bearer " + util::base64_encode("ops:s3cret"), false},
      {"Basic " + util::base64_encode("ops:s3cret") + " ", false},
      {"Basic b3BzOnMzY3JldA", false},    // unpadded
      {"Basic b3BzOnMzY3JldA=", false},   // short padding
      {"Basic b3BzOnMzY3JldB==", false},  // non-zero unused bits
      {"Basic b3Bz!OnMzY3JldA==", false},
      {"Basic b3BzOnMzY3JldA==\t", false},
      {"Basic b3BzOnMzY3\tJldA==", false},
      {"Basic b3BzOnMzY3JldA==\x7f", false},
      {"Basic \xc3\xa9", false},
      {basic("ops:s3cret\xff"), false},  // not UTF-8 once decoded
      {basic("ops:wrong"), false},
      {basic("ops:s3cre"), false},
      {basic("ops:s3crett"), false},
      {basic("Ops:s3cret"), false},
      {basic("ops :s3cret"), false},
      {basic("ops:s3cret\n"), false},
      {basic(":s3cret"), false},
      {basic("ops:"), false},
      {basic("ops"), false},
      {basic(""), false},
  };
  for (const Case& c : kCases) {
    const std::string label = c.header.value_or("<no header>");
    const Response response = c.header ? answer("/api/state", {*c.header}) : answer("/api/state");
    if (c.admitted) {
      EXPECT_EQ(response.status, 200) << label;
      EXPECT_EQ(response.body, "handler") << label;
    } else {
      expect_refused(response, label);
    }
  }
  // Only the first Authorization header counts.
  expect_refused(answer("/", {basic("ops:wrong"), basic("ops:s3cret")}), "two headers");
  EXPECT_EQ(answer("/", {basic("ops:s3cret"), basic("ops:wrong")}).status, 200);
}

TEST_F(BasicAuthTest, ExemptPathsNeedNoCredentials) {
  env_["QUOR_GATEWAY_USER"] = "ops";
  env_["QUOR_GATEWAY_PASSWORD"] = "pw";
  // Each exempt path passes both bare and with a query string, so the exemption is matched on the
  // path without its query.
  for (const char* path :
       {"/healthz", "/readyz", "/api/github/webhook", "/api/connect/github/callback"}) {
    EXPECT_EQ(answer(path).status, 200) << path;
    EXPECT_EQ(answer(std::string(path) + "?code=1&state=2").status, 200) << path;
  }
  // Near misses such as a trailing slash, another case, a longer path, a doubled or encoded slash,
  // or the parent of the callback are all refused, so the exempt paths match exactly.
  for (const char* path :
       {"/", "/demo/stage", "/healthz/", "/Healthz", "/readyz/x", "/api/github/webhook/",
        "/api/connect/github", "//healthz", "/healthz%2F", "/api/state"}) {
    expect_refused(answer(path), path);
  }
}

TEST_F(BasicAuthTest, WhichVariablesConfigureIt) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> variables;
    std::optional<std::string> credentials;  // nothing: authentication off
  };
  // Each case names the credentials that must then be admitted; for example 'gateway password
  // wins' sets QUOR_GATEWAY_PASSWORD to 'g' and QUOR_BASIC_PASSWORD to 'b' and expects 'u:g',
  // while a blank gateway password falls back to 'b'.
  const Case kCases[] = {
      {"nothing set", {}, std::nullopt},
      {"gateway pair", {{"QUOR_GATEWAY_USER", "u"}, {"QUOR_GATEWAY_PASSWORD", "p"}}, "u:p"},
      {"basic pair", {{"QUOR_BASIC_USERNAME", "u"}, {"QUOR_BASIC_PASSWORD", "p"}}, "u:p"},
      {"gateway user wins",
       {{"QUOR_GATEWAY_USER", "g"}, {"QUOR_BASIC_USERNAME", "b"}, {"QUOR_BASIC_PASSWORD", "p"}},
       "g:p"},
      {"gateway password wins",
       {{"QUOR_GATEWAY_USER", "u"}, {"QUOR_GATEWAY_PASSWORD", "g"}, {"QUOR_BASIC_PASSWORD", "b"}},
       "u:g"},
      {"blank gateway password falls back",
       {{"QUOR_GATEWAY_USER", "u"}, {"QUOR_GATEWAY_PASSWORD", " "}, {"QUOR_BASIC_PASSWORD", "b"}},
       "u:b"},
      // The user is compared as set; the password trimmed.
      {"user keeps its spaces",
       {{"QUOR_GATEWAY_USER", "u "}, {"QUOR_GATEWAY_PASSWORD", " p\n"}},
       "u :p"},
      {"colon in the user",
       {{"QUOR_GATEWAY_USER", "a:b"}, {"QUOR_GATEWAY_PASSWORD", "c"}},
       "a:b:c"},
      {"unicode password",
       {{"QUOR_GATEWAY_USER", "u"}, {"QUOR_GATEWAY_PASSWORD", "p\u00e9"}},
       "u:p\u00e9"},
      // A user that is not UTF-8 counts as unset.
      {"gateway user not UTF-8",
       {{"QUOR_GATEWAY_USER", "\xff"}, {"QUOR_BASIC_USERNAME", "b"}, {"QUOR_BASIC_PASSWORD", "p"}},
       "b:p"},
  };
  for (const Case& c : kCases) {
    // Every case here is either empty or complete, so none may produce a start-up refusal.
    const BasicAuthConfig config = basic_auth_of(Variables(c.variables.begin(), c.variables.end()));
    EXPECT_EQ(refusal_of(config), std::nullopt) << c.label;
    // With authentication off, a request without credentials reaches the handler.
    if (!c.credentials) {
      EXPECT_EQ(config.state, BasicAuthConfig::State::kOff) << c.label;
      EXPECT_EQ(answer_with(config, "/api/state").status, 200) << c.label;
      continue;
    }
    EXPECT_EQ(config.state, BasicAuthConfig::State::kOn) << c.label;
    // With it on, the case's credentials pass and a request without them gets the full refusal.
    EXPECT_EQ(answer_with(config, "/api/state", {basic(*c.credentials)}).status, 200) << c.label;
    expect_refused(answer_with(config, "/api/state"), c.label);
  }
}

TEST_F(BasicAuthTest, PasswordFromFileWithoutItsNewline) {
  // The process id in the name keeps two test processes from writing the same file.
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("quor-auth-test-" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, so the line is flushed and the
  // file closed before the config reads it.
  std::ofstream(file) << "from-file\n";
  env_["QUOR_GATEWAY_USER"] = "ops";
  env_["QUOR_GATEWAY_PASSWORD_FILE"] = file.string();
  EXPECT_EQ(answer("/", {basic("ops:from-file")}).status, 200);
  // The newline is dropped on reading, so credentials that keep it are refused.
  expect_refused(answer("/", {basic("ops:from-file\n")}), "newline kept");
  // The checks above are non-fatal, so this removal runs even when they fail.
  std::filesystem::remove(file);
}

// Only one half configured: the gateway must not start, and should the layer ever see that
// state it admits no one rather than everyone.
TEST_F(BasicAuthTest, HalfConfiguredRefusesToStartAndAdmitsNoOne) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> variables;
    std::string error;
  };
  // The first three cases each leave one side unset or blank; the last shows that a blank
  // QUOR_GATEWAY_USER still counts as half even beside a full QUOR_BASIC pair.
  const Case kCases[] = {
      {{{"QUOR_GATEWAY_USER", "ops"}},
       "Basic authentication is half configured: QUOR_GATEWAY_USER is set but no password is; "
       "set QUOR_GATEWAY_PASSWORD (or QUOR_GATEWAY_PASSWORD_FILE)"},
      {{{"QUOR_BASIC_USERNAME", "ops"}, {"QUOR_GATEWAY_PASSWORD", " "}},
       "Basic authentication is half configured: QUOR_BASIC_USERNAME is set but no password is; "
       "set QUOR_GATEWAY_PASSWORD (or QUOR_GATEWAY_PASSWORD_FILE)"},
      {{{"QUOR_GATEWAY_PASSWORD", "hunter2"}},
       "Basic authentication is half configured: a password is set but the user is unset or "
       "blank; set QUOR_GATEWAY_USER"},
      // A blank QUOR_GATEWAY_USER does not fall back to QUOR_BASIC_USERNAME.
      {{{"QUOR_GATEWAY_USER", "  "}, {"QUOR_BASIC_USERNAME", "ops"}, {"QUOR_BASIC_PASSWORD", "pw"}},
       "Basic authentication is half configured: a password is set but the user is unset or "
       "blank; set QUOR_GATEWAY_USER"},
  };
  for (const Case& c : kCases) {
    const BasicAuthConfig config = basic_auth_of(Variables(c.variables.begin(), c.variables.end()));
    const std::optional<std::string> error = refusal_of(config);
    // Without an error the checks below would dereference an empty optional, so the test stops
    // here.
    ASSERT_TRUE(error.has_value()) << c.error;
    EXPECT_EQ(*error, c.error);
    // The message must not echo the configured password.
    EXPECT_EQ(error->find("hunter2"), std::string::npos);
    // In the half state both an empty and a guessed password are refused, while /healthz, being
    // exempt, still passes.
    expect_refused(answer_with(config, "/api/state", {basic("ops:")}), c.error);
    expect_refused(answer_with(config, "/api/state", {basic("ops:pw")}), c.error);
    EXPECT_EQ(answer_with(config, "/healthz").status, 200);
  }
}

}  // namespace
}  // namespace quor::main
