/*
 * Tests the GitHub HTTP layer against a local fake server that records every request and returns a
 * chosen answer per method and path. The first two tests cover base-URL parsing: which test bases
 * and web hosts are accepted and what they normalise to. The fixture tests then drive the public
 * send, get, delete and form-post calls and check what reached the fake: headers, bodies and
 * methods, error texts for statuses and failures, redirects, and the body cap. They also cover
 * refusals that stop a request before it is sent, proxies, time-outs and rejected header values.
 * Fixture tests must set an answer before calling, since the fake serves only what was set.
 */
#include "github/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "github/base_url.h"
#include "github_testing.h"
#include "support/scoped_env.h"
#include "util/unicode.h"

namespace quor::github {
namespace {

using canonical::Json;
using testing::FakeAnswer;
using testing::GithubTest;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::parse_json;
using ::testing::StartsWith;

// Each case pairs an input with the expected normalised base, or nullopt for a refusal. Accepted
// inputs are lowercase http to 127.x.y.z, localhost in any case, or [::1], with a single trailing
// slash dropped. Refused inputs include an uppercase scheme, leading blanks, userinfo, fragments,
// backslashes, any path, an octet over 255, a three-part address, and ports that are 0, over 65535
// or empty.
TEST(GithubBaseUrlTest, TestBaseIsHonouredOnlyForPlainHttpOnLoopback) {
  struct Case {
    const char* value;
    std::optional<std::string> base;
  };
  const Case kCases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
      {"http://127.9.8.7", "http://127.9.8.7"},
      {"http://LocalHost:1", "http://LocalHost:1"},
      {"http://[::1]:9", "http://[::1]:9"},
      {"https://127.0.0.1:8080", std::nullopt},
      {"HTTP://127.0.0.1:8080", std::nullopt},
      {" http://127.0.0.1:8080", std::nullopt},
      {"http://128.0.0.1", std::nullopt},
      {"http://10.0.0.1:80", std::nullopt},
      {"http://127.0.0.1.example.com", std::nullopt},
      {"http://127.0.0.1@example.com", std::nullopt},
      {"http://example.com#@127.0.0.1", std::nullopt},
      {"http://example.com\\@127.0.0.1", std::nullopt},
      {"http://127.0.0.1:8080/api", std::nullopt},
      {"http://127.0.0.1:8080//", std::nullopt},
      {"http://127.0.0.256", std::nullopt},
      {"http://127.0.0", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http://localhost.localdomain", std::nullopt},
      {"http://[::2]", std::nullopt},
      {"", std::nullopt},
  };
  // The input is streamed after the assertion so that a failing case names itself.
  for (const Case& c : kCases) EXPECT_EQ(parse_test_base(c.value), c.base) << c.value;
}

// The web host gets an https scheme in front of it and may carry a port. Any value containing a
// scheme, path, userinfo or empty port falls back to the public host instead of being rejected.
TEST(GithubBaseUrlTest, WebHostIsAlwaysHttpsAndFallsBackOnOddValues) {
  struct Case {
    std::optional<std::string> host;
    std::string base;
  };
  const Case kCases[] = {
      {std::nullopt, "https://github.com"},
      {"  ", "https://github.com"},
      {"ghe.example.com", "https://ghe.example.com"},
      {" ghe.example.com ", "https://ghe.example.com"},
      {"ghe.example.com:8443", "https://ghe.example.com:8443"},
      {"http://ghe.example.com", "https://github.com"},
      {"example.com/evil", "https://github.com"},
      {"user@example.com", "https://github.com"},
      {"example.com:", "https://github.com"},
  };
  for (const Case& c : kCases) {
    // The process trims the setting before it gets here.
    std::optional<std::string_view> host;
    if (c.host) host = util::trim_unicode(*c.host);
    // A setting that is blank after trimming counts as unset, so "  " falls back to the public
    // host like nullopt does.
    if (host && host->empty()) host.reset();
    EXPECT_EQ(web_base_for_host(host), c.base) << c.host.value_or("<unset>");
  }
  // A default config points API paths at the public API host; setting api_base to a loopback test
  // base redirects them there unchanged.
  GithubConfig config;
  EXPECT_EQ(github_api_url(config, "/user"), "https://api.github.com/user");
  config.api_base = "http://127.0.0.1:4321";
  EXPECT_EQ(github_api_url(config, "/user"), "http://127.0.0.1:4321/user");
}

// These tests probe the HTTP client with made-up paths: they stay out of the REST peer check.
class TransportTest : public GithubTest {
 protected:
  TransportTest() { fake_.set_peer_checked(false); }
};

// One POST is checked for the headers the code sets, their order, compression support and the
// compact JSON body.
TEST_F(TransportTest, SendsTheThreeHeadersInOrderAndJsonBodiesCompact) {
  fake_.set_answer("POST", "/echo", FakeAnswer::json(201, Json{{"ok", true}}));
  auto answer = github_send_json(config_, "POST", url("/echo"), "tok-1",
                                 parse_json(R"({"b": [1, 2.5], "a": "x"})"));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(testing::compact(*answer), R"({"ok":true})");

  const auto recorded = requests();
  ASSERT_EQ(recorded.size(), 1u);
  const auto& r = recorded[0];
  // Only these four names are collected because the client library adds headers of its own;
  // ElementsAre then checks their exact order.
  std::vector<std::string> ours;
  for (const auto& [name, value] : r.headers) {
    if (name == "Authorization" || name == "Accept" || name == "User-Agent" ||
        name == "Content-Type") {
      ours.push_back(name + ": " + value);
    }
  }
  EXPECT_THAT(ours, ::testing::ElementsAre(
                        "Authorization: Bearer tok-1", "Accept: application/vnd.github+json",
                        "User-Agent: zoltware", "Content-Type: application/json"));
  EXPECT_THAT(r.header("Accept-Encoding").value_or(""), HasSubstr("gzip"));
  // An Expect header is treated as an error, since a request body must go out without one.
  EXPECT_FALSE(r.header("Expect").has_value());
  // Object keys come out sorted and without blanks: the input held "b" before "a", and 2.5 keeps
  // its fraction.
  EXPECT_EQ(r.body, R"({"a":"x","b":[1,2.5]})");
}

// Expects two GETs, one each from github_get_json and github_user_get_json, then POST, PUT, PATCH
// and DELETE. The DELETE comes only from github_delete, because github_send_json refuses "DELETE"
// without sending anything.
TEST_F(TransportTest, EachOperationUsesItsMethod) {
  for (const char* method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
    fake_.set_answer(method, "/m", FakeAnswer::json(200, Json::object()));
  }
  EXPECT_TRUE(github_get_json(config_, url("/m"), "t").has_value());
  EXPECT_TRUE(github_user_get_json(config_, url("/m"), "t").has_value());
  for (const char* method : {"POST", "PUT", "PATCH"}) {
    EXPECT_TRUE(github_send_json(config_, method, url("/m"), "t", Json::object()).has_value())
        << method;
  }
  EXPECT_TRUE(github_delete(config_, url("/m"), "t").has_value());
  EXPECT_FALSE(github_send_json(config_, "DELETE", url("/m"), "t", Json::object()).has_value());

  std::vector<std::string> methods;
  for (const auto& r : requests()) {
    methods.push_back(r.method);
    // Content-Type must appear exactly when a body was sent: send_json always sends one, while the
    // GETs and github_delete send none.
    EXPECT_EQ(r.header("Content-Type").has_value(), !r.body.empty()) << r.method;
  }
  EXPECT_THAT(methods, ::testing::ElementsAre("GET", "GET", "POST", "PUT", "PATCH", "DELETE"));
}

// Each case sets a json value on success, or an exact error text and/or a required error prefix on
// failure.
TEST_F(TransportTest, StatusesAndBodiesBecomeTheseResults) {
  struct Case {
    FakeAnswer answer;
    std::optional<std::string> json;    // the parsed value on success
    std::optional<std::string> error;   // the exact text, or
    std::optional<std::string> prefix;  // its beginning
  };
  const std::string u = url("/x");
  // 4xx and 5xx statuses fail with "<url>: status code N". 204, 304 and a redirect with an empty
  // location are not status errors here; they fail at JSON reading. A gzip body is decoded, and an
  // invalid byte inside a string is replaced rather than failing the parse.
  const Case kCases[] = {
      {FakeAnswer::status_only(404), {}, u + ": status code 404", {}},
      {FakeAnswer::status_only(401), {}, u + ": status code 401", {}},
      {FakeAnswer::status_only(500), {}, u + ": status code 500", {}},
      {FakeAnswer::status_only(204), {}, {}, "Failed to read JSON: "},
      {FakeAnswer::status_only(304), {}, {}, "Failed to read JSON: "},
      {FakeAnswer::non_json(), {}, {}, "Failed to read JSON: "},
      {FakeAnswer{200, {}, "{\"a\":1} x"}, {}, {}, "Failed to read JSON: trailing characters"},
      {FakeAnswer::gzip_json(parse_json(R"({"gz":[1,"two"]})")), R"({"gz":[1,"two"]})", {}, {}},
      {FakeAnswer{200, {}, "{\"k\":\"a\xff\"}"}, "{\"k\":\"a\xEF\xBF\xBD\"}", {}, {}},
      {FakeAnswer::redirect(302, ""), {}, {}, "Failed to read JSON: "},
  };
  for (const Case& c : kCases) {
    fake_.set_answer("GET", "/x", c.answer);
    const auto result = github_get_json(config_, u, "secret-token");
    const std::string label = std::to_string(c.answer.status) + " " + c.answer.body;
    if (c.json) {
      ASSERT_TRUE(result.has_value()) << label << ": " << result.error();
      EXPECT_EQ(testing::compact(*result), *c.json) << label;
      continue;
    }
    ASSERT_FALSE(result.has_value()) << label;
    if (c.error) {
      EXPECT_EQ(result.error(), *c.error) << label;
    }
    if (c.prefix) {
      EXPECT_THAT(result.error(), StartsWith(*c.prefix)) << label;
    }
    // No error text may echo the fake's body text or the bearer token.
    EXPECT_THAT(result.error(), Not(HasSubstr("fake message"))) << label;
    EXPECT_THAT(result.error(), Not(HasSubstr("secret-token"))) << label;
  }
}

// GitHub's answers are capped after decoding: one byte over fails the call with a transport
// text, whether the bytes came plain or compressed; only the encodings decoded are offered.
TEST_F(TransportTest, AnswersOverTheBodyCapFail) {
  // over is a quote, cap-1 letters and a quote, so cap+1 bytes. over.substr(1) drops the leading
  // quote, leaving exactly cap bytes that still end in a quote.
  const std::string over = "\"" + std::string(util::kHttpBodyCap - 1, 'a') + "\"";
  const struct {
    const char* name;
    FakeAnswer answer;
    bool fits;
  } kCases[] = {
      {"at the cap", FakeAnswer{200, {}, over.substr(1)}, true},
      {"one byte over", FakeAnswer{200, {}, over}, false},
      {"one byte over once decoded",
       FakeAnswer::gzip_json(Json(std::string(util::kHttpBodyCap - 1, 'a'))), false},
  };
  for (const auto& c : kCases) {
    fake_.set_answer("GET", "/big", c.answer);
    // perform_http is called directly to read the raw body size; http_on_loopback is needed
    // because the fake is plain http.
    HttpCall call;
    call.method = "GET";
    call.url = url("/big");
    call.policy.http_on_loopback = true;
    const auto result = perform_http(std::move(call));
    if (c.fits) {
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error();
      EXPECT_EQ(result->body.size(), util::kHttpBodyCap) << c.name;
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      // The literal in this text ties the test to the cap's value, so changing kHttpBodyCap means
      // changing this expected text too.
      EXPECT_EQ(result.error(), url("/big") + ": the answer is larger than 33554432 bytes")
          << c.name;
    }
  }
  const auto recorded = requests();
  ASSERT_FALSE(recorded.empty());
  // Accept-Encoding must list exactly the two encodings the client decodes.
  EXPECT_EQ(recorded.back().header("Accept-Encoding"), "gzip, deflate");
}

// A DELETE counts success by status alone, so an empty 204 passes, unlike github_get_json in the
// status table above.
TEST_F(TransportTest, DeleteSucceedsOnNoContentAndFailsOnErrorStatus) {
  fake_.set_answer("DELETE", "/branch", FakeAnswer::status_only(204));
  EXPECT_TRUE(github_delete(config_, url("/branch"), "t").has_value());
  fake_.set_answer("DELETE", "/branch", FakeAnswer::status_only(422));
  const auto failed = github_delete(config_, url("/branch"), "t");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), url("/branch") + ": status code 422");
}

TEST_F(TransportTest, RedirectsAreFollowedWithoutTheAuthorizationHeader) {
  struct Case {
    std::string method;
    int status;
    std::string followed_method;
    bool keeps_body;
  };
  // 301 and 302 turn a POST into a GET, and 303 turns any method into a GET; these rewritten
  // follow-ups drop the body. 307 and 308 keep the method and body, and PATCH keeps both even on
  // 301.
  const Case kCases[] = {
      {"GET", 301, "GET", false},    {"GET", 302, "GET", false},  {"GET", 307, "GET", false},
      {"POST", 301, "GET", false},   {"POST", 302, "GET", false}, {"POST", 303, "GET", false},
      {"PUT", 303, "GET", false},    {"POST", 307, "POST", true}, {"PUT", 308, "PUT", true},
      {"PATCH", 301, "PATCH", true},
  };
  for (const Case& c : kCases) {
    // Both the answers and the records are cleared so that each case sees exactly its own two
    // requests.
    fake_.clear_answers();
    fake_.clear_requests();
    fake_.set_answer(c.method, "/start", FakeAnswer::redirect(c.status, url("/end")));
    fake_.set_answer(c.followed_method, "/end", FakeAnswer::json(200, Json{{"at", "end"}}));
    const std::string label = c.method + " " + std::to_string(c.status);
    const auto result = c.method == "GET" ? github_get_json(config_, url("/start"), "tok")
                                          : github_send_json(config_, c.method, url("/start"),
                                                             "tok", Json{{"k", 1}});
    ASSERT_TRUE(result.has_value()) << label << ": " << result.error();
    EXPECT_EQ(testing::compact(*result), R"({"at":"end"})") << label;

    const auto recorded = requests();
    ASSERT_EQ(recorded.size(), 2u) << label;
    EXPECT_EQ(recorded[0].header("Authorization"), "Bearer tok") << label;
    EXPECT_EQ(recorded[1].method, c.followed_method) << label;
    EXPECT_EQ(recorded[1].path, "/end") << label;
    // The token goes only to the first URL. The follow-up keeps the GitHub Accept header but loses
    // Authorization.
    EXPECT_FALSE(recorded[1].header("Authorization").has_value()) << label;
    EXPECT_EQ(recorded[1].header("Accept"), "application/vnd.github+json") << label;
    EXPECT_EQ(recorded[1].body, c.keeps_body ? R"({"k":1})" : "") << label;
    EXPECT_EQ(recorded[1].header("Content-Type").has_value(), c.keeps_body) << label;
  }
}

// A relative Location ("/new") is resolved against the first URL. A failure after a redirect names
// the final URL first and the starting URL in parentheses.
TEST_F(TransportTest, RedirectedFailureNamesBothUrlsAndRelativeLocationsResolve) {
  fake_.set_answer("GET", "/old", FakeAnswer::redirect(301, "/new"));
  fake_.set_answer("GET", "/new", FakeAnswer::status_only(404));
  const auto result = github_get_json(config_, url("/old"), "tok");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(),
            url("/new") + ": status code 404 (redirected from " + url("/old") + ")");
}

TEST_F(TransportTest, AtMostFiveRedirectsAreFollowed) {
  // /r0 to /r6 are set to redirect onward. /r5 is then replaced with JSON, so the first call makes
  // six requests (/r0 to /r5) through five redirects.
  for (int i = 0; i < 7; ++i) {
    fake_.set_answer("GET", "/r" + std::to_string(i),
                     FakeAnswer::redirect(302, url("/r" + std::to_string(i + 1))));
  }
  fake_.set_answer("GET", "/r5", FakeAnswer::json(200, Json{{"n", 5}}));
  EXPECT_TRUE(github_get_json(config_, url("/r0"), "t").has_value());
  EXPECT_EQ(requests().size(), 6u);

  // With /r5 redirecting too, a sixth redirect would be needed. The call refuses it without
  // requesting /r6, so it still records six requests and names /r5 in the error.
  fake_.set_answer("GET", "/r5", FakeAnswer::redirect(302, url("/r6")));
  fake_.clear_requests();
  const auto result = github_get_json(config_, url("/r0"), "t");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith(url("/r5") + ": "));
  EXPECT_THAT(result.error(), HasSubstr("too many redirects"));
  EXPECT_EQ(requests().size(), 6u);
}

TEST_F(TransportTest, RedirectsToOtherSchemesAreRefusedBeforeAnyRequest) {
  // Each non-http Location is refused after the first request, with one request recorded and the
  // error naming the redirecting URL.
  for (const std::string location : {"ftp://127.0.0.1:1/x", "file:///etc/passwd", "gopher://a"}) {
    fake_.clear_requests();
    fake_.set_answer("GET", "/start", FakeAnswer::redirect(302, location));
    const auto result = github_get_json(config_, url("/start"), "tok");
    ASSERT_FALSE(result.has_value()) << location;
    EXPECT_THAT(result.error(), StartsWith(url("/start") + ": refused")) << location;
    EXPECT_EQ(requests().size(), 1u) << location;
  }
}

TEST_F(TransportTest, PlainHttpIsRefusedWithoutATestBase) {
  const std::string target = url("/x");
  // With test_base false, a plain-http URL is refused before any request, even on loopback.
  config_.test_base = false;
  const auto result = github_get_json(config_, target, "tok");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith(target + ": refused"));
  EXPECT_TRUE(requests().empty());
}

TEST_F(TransportTest, ProxySettingsOfTheEnvironmentAreIgnored) {
  // libcurl reads these from the process environment itself.
  test_support::ScopedEnv env;
  // If these were honoured the request would go to port 1 rather than to the fake. The no_proxy
  // variables are removed so they cannot exempt loopback.
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
    env.set(name, "http://127.0.0.1:1");
  }
  env.unset("no_proxy");
  env.unset("NO_PROXY");
  fake_.set_answer("GET", "/direct", FakeAnswer::json(200, Json{{"direct", true}}));
  const auto result = github_get_json(config_, url("/direct"), "tok");
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(requests().size(), 1u);
}

// The fake holds its answer until the test ends: only the call's own time-out can end it.
TEST_F(TransportTest, TheWholeCallHasATimeout) {
  fake_.set_answer("GET", "/slow", FakeAnswer::json(200, Json::object()));
  // hold keeps the answer back, and release after the call frees the fake once the time-out has
  // ended the call.
  fake_.hold("GET", "/slow");
  constexpr std::chrono::milliseconds kTimeout{300};
  const auto start = std::chrono::steady_clock::now();
  HttpCall call;
  call.method = "GET";
  call.url = url("/slow");
  call.timeout = kTimeout;
  call.policy.http_on_loopback = true;
  auto result = perform_http(std::move(call));
  const auto elapsed = std::chrono::steady_clock::now() - start;
  fake_.release();
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith(url("/slow") + ": "));
  EXPECT_THAT(result.error(), HasSubstr("timed out"));
  // libcurl keeps its own clock in whole milliseconds and may end the call a fraction of one
  // early by ours.
  EXPECT_GE(elapsed, kTimeout - std::chrono::milliseconds(2));
  // Far below the 30 s connect time-out: the call's own time-out ended it.
  EXPECT_LT(elapsed, std::chrono::seconds(10));
}

TEST_F(TransportTest, TransportFailuresStartWithTheUrl) {
  std::string dead_url;
  {
    // The fake's lifetime ends with this block, so its URL is used only after it is gone.
    testing::GithubFake closed;
    dead_url = closed.base_url() + "/gone";
  }
  const auto result = github_get_json(config_, dead_url, "tok");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), StartsWith(dead_url + ": "));
  // The error must hold more than "<url>: ", meaning some cause follows the URL.
  EXPECT_GT(result.error().size(), dead_url.size() + 2);
}

TEST_F(TransportTest, HeaderValuesWithLineBreaksAreNeverSent) {
  // The token contains CR LF. The call must fail naming the Authorization header without echoing
  // the token, and send nothing.
  const auto result = github_get_json(config_, url("/x"), "abc\r\nX-Injected: 1");
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error(), HasSubstr("Authorization"));
  EXPECT_THAT(result.error(), Not(HasSubstr("abc")));
  EXPECT_TRUE(requests().empty());
}

TEST_F(TransportTest, FormPostToWebEndpoint) {
  fake_.set_answer("POST", "/login/oauth/access_token",
                   FakeAnswer::json(200, Json{{"access_token", "gho_x"}}));
  // Values are form-encoded: the space becomes %20, and &, =, :, / and ? become %26, %3D, %3A, %2F
  // and %3F. Pairs are joined with & in the given order.
  const auto result = github_web_post_form(
      config_, url("/login/oauth/access_token"),
      {{"client_id", "id 1"}, {"client_secret", "s&=x"}, {"redirect_uri", "http://h/cb?a=1"}});
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(testing::compact(*result), R"({"access_token":"gho_x"})");
  const auto recorded = requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body,
            "client_id=id%201&client_secret=s%26%3Dx&redirect_uri=http%3A%2F%2Fh%2Fcb%3Fa%3D1");
  EXPECT_EQ(recorded[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // This web endpoint asks for plain application/json and carries no bearer token, unlike the API
  // calls above.
  EXPECT_EQ(recorded[0].header("Accept"), "application/json");
  EXPECT_EQ(recorded[0].header("User-Agent"), "zoltware");
  EXPECT_FALSE(recorded[0].header("Authorization").has_value());

  // An empty parameter list is allowed. A 304, which github_get_json treats as a JSON read
  // failure, is a status error for the form post.
  fake_.set_answer("POST", "/login/oauth/access_token", FakeAnswer::status_only(304));
  const auto not_2xx = github_web_post_form(config_, url("/login/oauth/access_token"), {});
  ASSERT_FALSE(not_2xx.has_value());
  EXPECT_EQ(not_2xx.error(), url("/login/oauth/access_token") + ": status code 304");
}

}  // namespace
}  // namespace quor::github
