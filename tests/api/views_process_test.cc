// The deployment and connector views of the real gateway binary carry no secret of its
// configuration, whatever is set.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "canonical/json_reader.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "util/base64.h"

namespace quor::api {
namespace {

using test_support::Env;

TEST(ViewsProcess, NoSecretReachesEitherView) {
  const std::string kMarker = "MARKER7Q";
  const uint16_t port = test_support::free_port();
  const Env env = {
      {"PORT", std::to_string(port)},
      {"QUOR_GATEWAY_USER", "ops"},
      {"QUOR_GATEWAY_PASSWORD", kMarker + "-password"},
      {"QUOR_GITHUB_TOKEN", kMarker + "-github-token"},
      {"GITHUB_TOKEN", kMarker + "-second-token"},
      {"QUOR_VAULT_KEY", kMarker + "-vault-key"},
      {"QUOR_RECEIPT_HMAC_SECRET", kMarker + "-signing-secret"},
      {"QUOR_GITHUB_WEBHOOK_SECRET", kMarker + "-webhook-secret"},
      {"GITHUB_OAUTH_CLIENT_SECRET", kMarker + "-oauth-secret"},
      {"DATABASE_URL", "postgres://ops:" + kMarker + "@db.example.com/zolt"},
      // Shown settings, so that the views are not empty of configuration.
      {"QUOR_VAULT_BACKEND", "kms"},
      {"QUOR_MCP_GITHUB", "mcp-cmd"},
      {"QUOR_PUBLIC_GATEWAY", "https://gw.example.com"},
  };
  test_support::GatewayProcess gateway(QUOR_GATEWAY_BINARY, {}, env);
  ASSERT_TRUE(gateway.wait_ready(port)) << gateway.err();
  const std::string authorization =
      "Authorization: Basic " + util::base64_encode("ops:" + kMarker + "-password");
  struct View {
    std::string target;
    std::string shown;  // a configured value the view does show
  };
  for (const View& view : {View{"/api/environment", "\"vault_backend\":\"kms\""},
                           View{"/api/setup/mcp", "\"command\":\"mcp-cmd\""}}) {
    SCOPED_TRACE(view.target);
    auto response = test_support::fetch(port, "GET", view.target, {authorization});
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 200);
    EXPECT_NE(response->body.find(view.shown), std::string::npos) << response->body;
    EXPECT_NE(response->body.find("https://gw.example.com"), std::string::npos);
    EXPECT_EQ(response->body.find(kMarker), std::string::npos) << response->body;
    // Behind Basic authentication like every operator route.
    auto refused = test_support::fetch(port, "GET", view.target);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 401);
  }
}

}  // namespace
}  // namespace quor::api
