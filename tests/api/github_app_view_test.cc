#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "api/api_testing.h"
#include "api/github.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

const std::string kPermissions =
    R"([{"name":"Metadata","access":"read","why":"Identify installations and selected )"
    R"(repositories."},{"name":"Contents","access":"read/write","why":"Read context and )"
    R"(execute signed payloads through the App."},{"name":"Pull requests","access":"write",)"
    R"("why":"Open or update reviewed changes without giving the agent a repo token."},)"
    R"({"name":"Checks","access":"write","why":"Report Watch/Protect receipts as )"
    R"(branch-protection evidence."},{"name":"Administration","access":"read","why":"Verify )"
    R"(that a repository ruleset requires the Quor check."},{"name":"Workflows","access":)"
    R"("write only if enabled","why":"Release GitHub Actions changes only when the project )"
    R"(protects that lane."}])";
const std::string kRulesetNote =
    "For real enforcement, protect branches so the GitHub App or a Quor check is the "
    "required door.";

class GithubAppViewTest : public ApiTest {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir_); }

  Json view(const service::ServiceConfig& settings) {
    reconfigure(settings);
    const http::Response response = get_github_app(services());
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    last_body_ = response.body;
    return parse_json(response.body);
  }

  std::string file(const std::string& name, const std::string& contents) {
    std::filesystem::create_directories(dir_);
    const std::string path = (dir_ / name).string();
    std::ofstream(path) << contents;
    return path;
  }

  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / ("quor-app-view-" + std::to_string(::getpid()));
  std::string last_body_;
};

TEST_F(GithubAppViewTest, NothingConfiguredIsTheWholeViewInDeclaredOrder) {
  view({});
  EXPECT_EQ(last_body_,
            R"({"configured":false,"app_name":"Quor Gateway","app_slug":null,)"
            R"("app_id_present":false,"private_key_present":false,)"
            R"("webhook_secret_present":false,"install_url":null,)"
            R"("webhook_url":"http://127.0.0.1:8788/api/github/webhook","permissions":)" +
                kPermissions + R"(,"ruleset_note":")" + kRulesetNote +
                R"(","dev_fallback_available":false,"oauth_configured":false})");
}

TEST_F(GithubAppViewTest, EachSettingAsTheViewShowsIt) {
  const std::string key_path = (dir_ / "missing.pem").string();
  const std::string secret_file = file("secret", "  file-secret\n");
  const std::string empty_file = file("empty", " \n");
  using Settings = service::ServiceConfig;
  const struct {
    const char* name;
    std::function<void(Settings&)> set;
    std::function<void(const Json&)> check;
  } kCases[] = {
      {"slug trimmed and every leading @ removed",
       [](Settings& s) { s.github.app_slug = " @@quor-gate "; },
       [](const Json& v) {
         EXPECT_EQ(v["app_slug"], "quor-gate");
         EXPECT_EQ(v["install_url"], "https://github.com/apps/quor-gate/installations/new");
         EXPECT_EQ(v["configured"], false);
       }},
      {"slug of only @ characters", [](Settings& s) { s.github.app_slug = "@@@"; },
       [](const Json& v) {
         EXPECT_TRUE(v["app_slug"].is_null());
         EXPECT_TRUE(v["install_url"].is_null());
       }},
      {"install link on the configured web host",
       [](Settings& s) {
         s.github.app_slug = "gate";
         s.github.web_base = "https://ghe.example.com";
       },
       [](const Json& v) {
         EXPECT_EQ(v["install_url"], "https://ghe.example.com/apps/gate/installations/new");
       }},
      {"empty App name stays empty", [](Settings& s) { s.github.app_name = ""; },
       [](const Json& v) { EXPECT_EQ(v["app_name"], ""); }},
      {"App name as set", [](Settings& s) { s.github.app_name = " Acme Gate "; },
       [](const Json& v) { EXPECT_EQ(v["app_name"], " Acme Gate "); }},
      {"slug, id and a key file that does not exist: configured",
       [&](Settings& s) {
         s.github.app_slug = "gate";
         s.github.app_id = "42";
         s.github.app_private_key_file = key_path;
       },
       [](const Json& v) {
         EXPECT_EQ(v["configured"], true);
         EXPECT_EQ(v["app_id_present"], true);
         EXPECT_EQ(v["private_key_present"], true);
       }},
      {"an inline key of blanks is no key",
       [](Settings& s) {
         s.github.app_slug = "gate";
         s.github.app_id = "42";
         s.github.app_private_key = " \n ";
       },
       [](const Json& v) {
         EXPECT_EQ(v["private_key_present"], false);
         EXPECT_EQ(v["configured"], false);
       }},
      {"webhook secret only through its file",
       [&](Settings& s) { s.github.webhook_secret.file = secret_file; },
       [](const Json& v) { EXPECT_EQ(v["webhook_secret_present"], true); }},
      {"webhook secret file that is blank",
       [&](Settings& s) { s.github.webhook_secret.file = empty_file; },
       [](const Json& v) { EXPECT_EQ(v["webhook_secret_present"], false); }},
      {"OAuth client id without secret", [](Settings& s) { s.github.oauth_client_id = "Iv1.abc"; },
       [](const Json& v) { EXPECT_EQ(v["oauth_configured"], false); }},
      {"OAuth client id and secret",
       [](Settings& s) {
         s.github.oauth_client_id = "Iv1.abc";
         s.github.oauth_client_secret = "shh-oauth";
       },
       [](const Json& v) { EXPECT_EQ(v["oauth_configured"], true); }},
      {"environment token", [](Settings& s) { s.github.fallback_token = "ghp_env"; },
       [](const Json& v) { EXPECT_EQ(v["dev_fallback_available"], true); }},
      {"public gateway with a trailing slash",
       [](Settings& s) { s.public_gateway = "https://gate.example.com/"; },
       [](const Json& v) {
         EXPECT_EQ(v["webhook_url"], "https://gate.example.com/api/github/webhook");
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Settings settings;
    c.set(settings);
    c.check(view(settings));
  }
}

TEST_F(GithubAppViewTest, NoSecretValueAppearsAnywhere) {
  const std::string secret_file = file("secret", "webhook-file-secret");
  service::ServiceConfig settings;
  settings.github.app_slug = "gate";
  settings.github.app_id = "42";
  settings.github.app_private_key = "-----BEGIN PRIVATE KEY-----\nkey-material\n";
  settings.github.webhook_secret.value = "webhook-inline-secret";
  settings.github.oauth_client_id = "Iv1.abc";
  settings.github.oauth_client_secret = "oauth-client-secret";
  settings.github.fallback_token = "ghp_environment_token";
  const Json all = view(settings);
  EXPECT_EQ(all["configured"], true);
  EXPECT_EQ(all["webhook_secret_present"], true);
  for (const std::string_view secret :
       {"key-material", "webhook-inline-secret", "oauth-client-secret", "ghp_environment_token",
        "Iv1.abc"}) {
    EXPECT_EQ(last_body_.find(secret), std::string::npos) << secret;
  }
  settings.github.webhook_secret = {std::nullopt, secret_file};
  view(settings);
  EXPECT_EQ(last_body_.find("webhook-file-secret"), std::string::npos);
}

}  // namespace
}  // namespace quor::api
