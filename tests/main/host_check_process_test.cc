// The Host check of the real gateway: a page that rebinds its own name to the gateway's address
// must not reach the API.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "canonical/json_reader.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "util/base64.h"

namespace quor::test_support {
namespace {

const std::string kCredentials = "Authorization: Basic " + util::base64_encode("ops:pw");

std::string refusal(const std::string& host) {
  return R"({"error":"Host )" + host +
         R"( is not served here; set QUOR_ALLOWED_HOSTS to allow it."})";
}

// One request on a new connection: the request line, the Host line when given, credentials.
std::optional<ClientResponse> ask(uint16_t port, const std::string& request_line,
                                  const std::optional<std::string>& host, bool credentials) {
  std::string request = request_line + "\r\n";
  if (host) request += "Host: " + *host + "\r\n";
  if (credentials) request += kCredentials + "\r\n";
  request += "Content-Length: 0\r\n\r\n";
  TestConnection connection(port);
  if (!connection.send(request)) return std::nullopt;
  return connection.read_response();
}

TEST(HostCheckProcess, OnlyNamedHostsReachTheGateway) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"QUOR_GATEWAY_USER", "ops"},
                     {"QUOR_GATEWAY_PASSWORD", "pw"},
                     {"QUOR_PUBLIC_GATEWAY", "https://Gateway.Example.com"},
                     {"QUOR_REVIEW_BASE", "https://review.example:8443/reviews"},
                     {"QUOR_ALLOWED_HOSTS", " team.example , other.example"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const std::string port = std::to_string(gw.port());
  const std::string mode = "GET /api/mode?project_id=p HTTP/1.1";
  const auto served = ask(gw.port(), mode, "127.0.0.1:" + port, true);
  ASSERT_TRUE(served.has_value());
  ASSERT_EQ(served->status, 200);

  struct Case {
    std::string name;
    std::string request_line;
    std::optional<std::string> host;
    bool credentials;
    int status;
    std::string body;  // empty: the body of the served request above
  };
  const Case kCases[] = {
      {"localhost", mode, "localhost:" + port, true, 200, ""},
      {"another loopback address", mode, "127.0.0.2", true, 200, ""},
      {"IPv6 loopback", mode, "[::1]:" + port, true, 200, ""},
      {"the public gateway's host", mode, "gateway.example.com", true, 200, ""},
      {"the review base's host", mode, "review.example:8443", true, 200, ""},
      {"a listed host in another case", mode, "TEAM.Example:" + port, true, 200, ""},
      {"a foreign host", mode, "evil.example:" + port, false, 421, refusal("evil.example")},
      {"a foreign host with credentials", mode, "evil.example", true, 421, refusal("evil.example")},
      {"an address of another interface", mode, "192.168.1.20:" + port, true, 421,
       refusal("192.168.1.20")},
      {"a host that only ends like a loopback name", mode, "evil.localhost", true, 421,
       refusal("evil.localhost")},
      {"an empty Host", mode, "", true, 421, refusal("")},
      {"no Host on HTTP/1.1", mode, std::nullopt, true, 421, refusal("")},
      {"no Host on HTTP/1.0 from this machine", "GET /api/mode?project_id=p HTTP/1.0", std::nullopt,
       true, 200, ""},
      {"a foreign absolute-form target", "GET http://evil.example/api/mode?project_id=p HTTP/1.1",
       "127.0.0.1", true, 421, refusal("evil.example")},
      {"the liveness probe", "GET /healthz HTTP/1.1", "evil.example", false, 200,
       R"({"service":"quor-action-gateway","status":"ok"})"},
  };
  for (const Case& c : kCases) {
    const auto answer = ask(gw.port(), c.request_line, c.host, c.credentials);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body.empty() ? served->body : c.body) << c.name;
  }

  // The readiness probe and GitHub's webhook answer whatever Host they name, without Basic
  // authentication (the webhook refuses an unsigned delivery itself, 401 with its own text).
  for (const std::string line : {"GET /readyz HTTP/1.1", "POST /api/github/webhook HTTP/1.1"}) {
    const auto answer = ask(gw.port(), line, "evil.example", false);
    ASSERT_TRUE(answer.has_value()) << line;
    EXPECT_NE(answer->status, 421) << line;
    EXPECT_NE(answer->body, "Authentication required") << line;
  }
}

TEST(HostCheckProcess, StarServesEveryHost) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"QUOR_ALLOWED_HOSTS", "a.example, *"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  for (const std::optional<std::string>& host :
       {std::optional<std::string>("evil.example"), std::optional<std::string>("10.1.2.3:80"),
        std::optional<std::string>()}) {
    const auto answer = ask(gw.port(), "GET /api/mode?project_id=p HTTP/1.1", host, false);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 200) << host.value_or("no Host");
  }
}

// Every spelling of a wildcard bind address is reached on loopback: the public address, the
// review links and the Connect entries name 127.0.0.1, and the gateway serves them.
TEST(HostCheckProcess, EverySpellingOfAWildcardLinksToLoopback) {
  for (const char* bind : {"::0", "0:0:0:0:0:0:0:0", "0"}) {
    SCOPED_TRACE(bind);
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"QUOR_BIND_HOST", bind}});
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    const std::string authority = "127.0.0.1:" + std::to_string(gw.port());
    const std::string base = "http://" + authority;
    const auto environment = ask(gw.port(), "GET /api/environment HTTP/1.1", authority, false);
    ASSERT_TRUE(environment.has_value());
    ASSERT_EQ(environment->status, 200) << environment->body;
    canonical::JsonReader reader(environment->body);
    const auto view = reader.read_any();
    ASSERT_TRUE(view.has_value()) << environment->body;
    EXPECT_EQ(view->at("public_gateway"), base);
    EXPECT_EQ(view->at("review_base_url"), base + "/reviews");
    const auto setup = ask(gw.port(), "GET /api/setup/mcp HTTP/1.1", authority, false);
    ASSERT_TRUE(setup.has_value());
    EXPECT_NE(setup->body.find(base), std::string::npos) << setup->body;
    // A review link is served: it leads on to the dashboard.
    const auto review = ask(gw.port(), "GET /reviews/attempt-1 HTTP/1.1", authority, false);
    ASSERT_TRUE(review.has_value());
    EXPECT_EQ(review->status, 302) << review->body;
  }
}

}  // namespace
}  // namespace quor::test_support
