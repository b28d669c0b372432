// The real quor-gateway binary, started on a free loopback port with a temporary database.
#include "support/gateway_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/http_client.h"

namespace quor::test_support {
namespace {

// Builds an HTTP Basic header by base64-encoding the text. For example "ops:s3cret" is 10 bytes:
// three full groups give 12 characters, and the last single byte gives two characters and "==", 16
// in all.
std::string basic(const std::string& user_colon_password) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  const auto& in = user_colon_password;
  for (size_t i = 0; i < in.size(); i += 3) {
    // Each group of up to three bytes is packed into 24 bits, first byte highest; missing bytes
    // stay zero.
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    // The four 6-bit fields, from bit 18 down to bit 0, index the alphabet.
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    // A group with one byte ends in "==", a group with two bytes ends in one "=".
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return "Authorization: Basic " + out;
}

TEST(GatewayProcess, ServesHealthAndRoutesWithBannerLines) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"PORT", "0"}, {"QUOR_WATCH", "true"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();
  // PORT=0: the banner names the port the system picked.
  EXPECT_EQ(gw.out(), "Zoltware: http://127.0.0.1:" + std::to_string(port) +
                          "\nConnect an adapter, watch actions, then turn on Protect when you are "
                          "ready.\nFolder watch is off (QUOR_WATCH=true).\n");
  // With no database setting the SQLite file is created under the process's working folder.
  EXPECT_TRUE(std::filesystem::exists(gw.dir() / ".quor-gateway" / "zolt.sqlite"));

  auto health = fetch(port, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->body, R"({"service":"quor-action-gateway","status":"ok"})");
  auto head = fetch(port, "HEAD", "/healthz");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_TRUE(head->body.empty());
  // An unknown path gives 404; a known path with the wrong method gives 405.
  EXPECT_EQ(fetch(port, "GET", "/no/such/path")->status, 404);
  EXPECT_EQ(fetch(port, "POST", "/healthz")->status, 405);

  // Bodies over the limit: the head decides. A route that takes no body answers as usual, a
  // wrong method 405; the body is left unread and the connection closed.
  const std::string big(3 * 1024 * 1024, 'x');
  // The 3 MiB body is over the limit, yet the status comes from the head alone: GET on /healthz is
  // still 200 and POST is 405, and in both cases the server closes the connection instead of
  // reading the body.
  for (const auto& [method, status] : {std::pair{"GET", 200}, std::pair{"POST", 405}}) {
    TestConnection connection(port);
    ASSERT_TRUE(connection.send(request_text(method, "/healthz", {}, big)));
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer) << method;
    EXPECT_EQ(answer->status, status) << method;
    EXPECT_EQ(answer->header("connection"), "close") << method;
    EXPECT_TRUE(connection.closed_by_peer()) << method;
  }
}

TEST(GatewayProcess, BasicAuthenticationGuardsAllButTheExemptPaths) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"QUOR_GATEWAY_USER", "ops"}, {"QUOR_GATEWAY_PASSWORD", "s3cret"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();
  // With a user and password configured, even an unknown path is refused before routing; with the
  // right credentials it reaches routing and gets 404.
  auto denied = fetch(port, "GET", "/no/such/path");
  ASSERT_TRUE(denied);
  EXPECT_EQ(denied->status, 401);
  EXPECT_EQ(denied->body, "Authentication required");
  EXPECT_EQ(denied->header("www-authenticate"), R"(Basic realm="Quor MVP")");
  EXPECT_EQ(fetch(port, "GET", "/no/such/path", {basic("ops:s3cret")})->status, 404);
  EXPECT_EQ(fetch(port, "GET", "/no/such/path", {basic("ops:wrong")})->status, 401);
  // /healthz answers without credentials.
  EXPECT_EQ(fetch(port, "GET", "/healthz")->status, 200);
}

TEST(GatewayProcess, StartUpRefusals) {
  const struct {
    const char* name;
    Env env;
    std::string error;
    // For each case the test checks that none of these values appear on either stream.
    std::vector<std::string> secrets;  // values that must never be printed
  } kCases[] = {
      {"production profile lists what is missing",
       {{"QUOR_GATEWAY_PROFILE", "Production"},
        {"QUOR_PUBLIC_GATEWAY", "http://x"},
        {"QUOR_GATEWAY_PASSWORD", "hunter2-secret"}},
       "Error: Self-hosted startup refused. Configure: QUOR_DATA_STORE=postgres, "
       "QUOR_GATEWAY_USER, QUOR_RECEIPT_HMAC_KEY_ID, QUOR_GITHUB_APP_ID, QUOR_GITHUB_APP_SLUG, "
       "DATABASE_URL, QUOR_VAULT_KEY, QUOR_RECEIPT_HMAC_SECRET, QUOR_GITHUB_APP_PRIVATE_KEY, "
       "QUOR_GITHUB_WEBHOOK_SECRET, QUOR_PUBLIC_GATEWAY=https://..., QUOR_GITHUB_CHECKS=1\n",
       {"hunter2-secret", "http://x"}},
      {"half-configured authentication",
       {{"QUOR_GATEWAY_PASSWORD", "only-a-password"}},
       "",
       {"only-a-password"}},
      {"postgres without a URL",
       {{"QUOR_DATA_STORE", "postgres"}},
       "Error: DATABASE_URL is required when QUOR_DATA_STORE=postgres\n",
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, c.env);
    EXPECT_EQ(gw.wait_exit(), 1);
    // An empty error means only part of the message is checked: it must name QUOR_GATEWAY_USER.
    if (!c.error.empty()) {
      EXPECT_EQ(gw.err(), c.error);
    } else {
      EXPECT_NE(gw.err().find("QUOR_GATEWAY_USER"), std::string::npos) << gw.err();
    }
    for (const auto& secret : c.secrets) {
      EXPECT_EQ(gw.err().find(secret), std::string::npos);
      EXPECT_EQ(gw.out().find(secret), std::string::npos);
    }
    EXPECT_TRUE(gw.out().empty());  // refused before the banner
  }
}

// Any PORT but 0 is printed as given, before the bind: a failed bind shows the banner, then
// the error.
TEST(GatewayProcess, BindFailureExitsOneAfterTheBanner) {
  // The first process holds a port, and the second is told to use the same one, so its bind must
  // fail.
  GatewayProcess first(QUOR_GATEWAY_BINARY, {}, {});
  ASSERT_TRUE(first.wait_ready()) << first.err();
  const std::string taken = std::to_string(first.port());
  GatewayProcess second(QUOR_GATEWAY_BINARY, {}, {{"PORT", taken}});
  EXPECT_EQ(second.wait_exit(), 1);
  EXPECT_EQ(second.out(), "Zoltware: http://127.0.0.1:" + taken +
                              "\nConnect an adapter, watch actions, then turn on Protect when "
                              "you are ready.\nFolder watch is off (QUOR_WATCH=0).\n");
  EXPECT_EQ(second.err(), "Error: could not listen on 127.0.0.1:" + taken +
                              ": Address already in use (the address comes from QUOR_BIND_HOST "
                              "and PORT)\n");
}

TEST(GatewayProcess, DemonstrationPrintsFiveLinesAndExitsZero) {
  {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {"--demo"},
                      {{"QUOR_REVIEW_BASE", "http://elsewhere/reviews"}});
    ASSERT_EQ(gw.wait_exit(), 0) << gw.err();
    const std::string out = gw.out();
    std::vector<std::string> lines;
    size_t start = 0;
    // The output is split at each newline; text after the last newline is not counted as a line.
    for (size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
      lines.push_back(out.substr(start, nl - start));
    }
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[0].rfind("read_files: Allow sha256:", 0), 0u);
    EXPECT_EQ(lines[0].size(), std::string("read_files: Allow ").size() + 71);
    // The review link keeps the console address and does not take the QUOR_REVIEW_BASE set above.
    EXPECT_EQ(
        lines[1],
        "apply_patch_to_branch: ReviewRequired https://console.zoltware.dev/reviews/attempt-002");
    EXPECT_EQ(lines[2].rfind("execution released: sha256:", 0), 0u);
    EXPECT_EQ(lines[3], "deploy: Block");
    EXPECT_EQ(lines[4].rfind("toctou blocked: payload digest mismatch: expected sha256:", 0), 0u);
    EXPECT_NE(lines[4].find(", got sha256:"), std::string::npos);
  }
  // "--mcp" wins over "--demo" wherever it stands: the connector ends at the end of its
  // (empty) input without a line on either stream.
  GatewayProcess mcp(QUOR_GATEWAY_BINARY, {"--demo", "--mcp"}, {});
  EXPECT_EQ(mcp.wait_exit(), 0);
  EXPECT_TRUE(mcp.out().empty());
  EXPECT_TRUE(mcp.err().empty());
}

}  // namespace
}  // namespace quor::test_support
