// The deployment and connector views from the environment: the settings read at start-up
// (GatewayConfig::from_env over a fixed environment) and what the two routes answer with them.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include "api/api_routes.h"
#include "canonical/json_reader.h"
#include "govern/policy.h"
#include "main/config.h"
#include "main/config_testing.h"
#include "main/routes.h"
#include "service/views.h"
#include "support/text_testing.h"

namespace quor::main {
namespace {

using canonical::Json;
using test_config::Variables;

using test_support::parse;

// Reads the fixture `name` whole from the folder that QUOR_MAIN_FIXTURES names. A file that cannot
// be opened fails the calling test through the check below.
std::string fixture(const std::string& name) {
  // Not beside __FILE__: with a compiler cache's base folder that path is relative to the build.
  const auto path = std::filesystem::path(QUOR_MAIN_FIXTURES) / name;
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

using test_config::config_of;

// What a route of the gateway built from `variables` answers.
http::Response answer(const Variables& variables, const std::string& target) {
  // A refused environment has already failed the test here, and the route then answers with the
  // default configuration.
  const GatewayConfig config = config_of(variables);
  // Each call builds its own runtime with the default policy, so nothing carries over from one
  // case to the next.
  auto runtime = runtime::Runtime::open_in_memory(govern::default_policy(), config.runtime);
  // On a runtime that will not open, the test is failed and a default Response is returned, so
  // callers go on with their checks instead of crashing.
  if (!runtime) {
    ADD_FAILURE() << runtime.error().to_string();
    return http::Response{};
  }
  service::Services services(runtime::SharedRuntime(std::move(*runtime)), config.service);
  // The registration lambda captures `services` by reference. That holds only because the router
  // handles its request below, while `services` is still alive in this call.
  const http::Router router =
      build_router(config.basic_auth, [&](http::Router& r) { api::register_routes(r, services); });
  http::Request request = http::Request::from_target("GET", target);
  return router.handle(request);
}

// With no variables set, both routes must answer 200 with JSON that matches the stored fixtures
// exactly.
TEST(DeploymentViews, DefaultAnswersByteForByte) {
  for (const std::string target : {"/api/environment", "/api/setup/mcp"}) {
    SCOPED_TRACE(target);
    const http::Response response = answer({}, target);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers.get("content-type"), "application/json");
    // The fixture files end with a newline that the body lacks, hence the appended "\n".
    EXPECT_EQ(response.body + "\n",
              fixture(target == "/api/environment" ? "environment_default.json"
                                                   : "mcp_setup_default.json"));
  }
}

// Everything a hosted profile needs to start, so that its label can be shown.
Variables hosted(std::string profile) {
  // Only the profile changes between calls, so among the hosted cases in EnvironmentCases the
  // label and note differ by the profile string alone.
  return {{"QUOR_GATEWAY_PROFILE", std::move(profile)},
          {"QUOR_DATA_STORE", "postgres"},
          {"DATABASE_URL", "postgres://db.example.com/zolt"},
          {"QUOR_GATEWAY_USER", "ops"},
          {"QUOR_GATEWAY_PASSWORD", "pw"},
          {"QUOR_PUBLIC_GATEWAY", "https://gw.example.com"},
          {"QUOR_RECEIPT_HMAC_KEY_ID", "k1"},
          {"QUOR_RECEIPT_HMAC_SECRET", "s"},
          {"QUOR_VAULT_KEY", "v"},
          {"QUOR_GITHUB_APP_ID", "1"},
          {"QUOR_GITHUB_APP_SLUG", "app"},
          {"QUOR_GITHUB_APP_PRIVATE_KEY", "key"},
          {"QUOR_GITHUB_WEBHOOK_SECRET", "w"},
          {"QUOR_GITHUB_CHECKS", "1"}};
}

// Maps each environment to the profile, store mode, label, durability and note that
// environment_view reports.
TEST(DeploymentViews, EnvironmentCases) {
  const std::string kLocalNote = "Local/dev data stays in the workspace database.";
  const std::string kHostedSqliteNote =
      "SQLite is suitable for local/dev only. Use Postgres or GCS for hosted production.";
  const std::string kManagedNote =
      "Receipts, projects, lanes, reviews, and encrypted credentials are stored in the managed "
      "database.";
  const std::string kSelfHostedNote =
      "Receipts, projects, lanes, reviews, and encrypted credentials are stored in this "
      "organization's Postgres database.";
  const std::string kGcsNote =
      "Production target is a customer bucket. Enable the GCS store adapter before customer "
      "durability.";
  struct Case {
    const char* name;
    Variables variables;
    std::string profile;
    std::string mode;
    std::string label;
    bool durable;
    std::string note;
  };
  // With no profile set, the profile is "production" when a public address is set that does not
  // contain the lower-case "localhost"; otherwise it is "local_dev". An empty profile stays "".
  // The mode echoes QUOR_DATA_STORE as set, but only an exact "postgres" or "gcs" changes the
  // label, so "Postgres" still reads Local SQLite. Only the exact "self-hosted" or "self_hosted"
  // gives Self-hosted Postgres. A bucket is shown untrimmed, " receipts " becoming "GCS bucket:
  // receipts ", while a blank bucket gives the generic label.
  const Case cases[] = {
      {"nothing set", {}, "local_dev", "sqlite", "Local SQLite", true, kLocalNote},
      {"a public address elsewhere",
       {{"QUOR_PUBLIC_GATEWAY", "https://gw.example.com/"}},
       "production",
       "sqlite",
       "Local SQLite",
       false,
       kHostedSqliteNote},
      {"localhost anywhere in the address",
       {{"QUOR_PUBLIC_GATEWAY", "https://localhost.example.com"}},
       "local_dev",
       "sqlite",
       "Local SQLite",
       true,
       kLocalNote},
      // Without a public address the gateway names the address it listens on: this machine.
      {"an IPv6 bind address",
       {{"QUOR_BIND_HOST", "::1"}},
       "local_dev",
       "sqlite",
       "Local SQLite",
       true,
       kLocalNote},
      {"a bind address on the network",
       {{"QUOR_BIND_HOST", "10.1.2.3"}},
       "local_dev",
       "sqlite",
       "Local SQLite",
       true,
       kLocalNote},
      {"LOCALHOST in capitals is not local",
       {{"QUOR_PUBLIC_GATEWAY", "http://LOCALHOST:8788"}},
       "production",
       "sqlite",
       "Local SQLite",
       false,
       kHostedSqliteNote},
      {"self-hosted postgres", hosted("self-hosted"), "self-hosted", "postgres",
       "Self-hosted Postgres", true, kSelfHostedNote},
      {"self_hosted postgres", hosted("self_hosted"), "self_hosted", "postgres",
       "Self-hosted Postgres", true, kSelfHostedNote},
      {"the self-hosted test is exact", hosted("Self-Hosted"), "Self-Hosted", "postgres",
       "Managed database", true, kManagedNote},
      {"production postgres", hosted("production"), "production", "postgres", "Managed database",
       true, kManagedNote},
      {"an empty profile",
       {{"QUOR_GATEWAY_PROFILE", ""}},
       "",
       "sqlite",
       "Local SQLite",
       true,
       kLocalNote},
      {"a profile that is not UTF-8 counts as unset",
       {{"QUOR_GATEWAY_PROFILE", "\xff"}, {"QUOR_PUBLIC_GATEWAY", "https://gw.example.com"}},
       "production",
       "sqlite",
       "Local SQLite",
       false,
       kHostedSqliteNote},
      {"Postgres with a capital is SQLite",
       {{"QUOR_DATA_STORE", "Postgres"}},
       "local_dev",
       "Postgres",
       "Local SQLite",
       true,
       kLocalNote},
      {"gcs with a bucket",
       {{"QUOR_DATA_STORE", "gcs"}, {"QUOR_GCS_BUCKET", " receipts "}},
       "local_dev",
       "gcs",
       "GCS bucket:  receipts ",
       false,
       kGcsNote},
      {"gcs with a blank bucket",
       {{"QUOR_DATA_STORE", "gcs"}, {"QUOR_GCS_BUCKET", "   "}},
       "local_dev",
       "gcs",
       "Customer GCS bucket",
       false,
       kGcsNote},
      {"gcs without a bucket",
       {{"QUOR_DATA_STORE", "gcs"}},
       "local_dev",
       "gcs",
       "Customer GCS bucket",
       false,
       kGcsNote},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the service part of the configuration feeds the view, so no runtime or router is built
    // here, unlike answer().
    const service::EnvironmentView view = service::environment_view(config_of(c.variables).service);
    EXPECT_EQ(view.profile, c.profile);
    EXPECT_EQ(view.data_store.mode, c.mode);
    EXPECT_EQ(view.data_store.label, c.label);
    EXPECT_EQ(view.data_store.durable, c.durable);
    EXPECT_EQ(view.data_store.note, c.note);
  }
}

// Values as set, except the public address, which loses its trailing "/" (a path is appended
// to it wherever it is used).
TEST(DeploymentViews, AddressesAndLabelsAreShownAsSet) {
  // The public address sets the profile to production and, with SQLite, makes the store not
  // durable.
  const service::EnvironmentView view =
      service::environment_view(config_of({{"QUOR_PUBLIC_GATEWAY", "https://gw.example.com/"},
                                           {"QUOR_BIND_HOST", "0.0.0.0"},
                                           {"PORT", "080"},
                                           {"QUOR_REVIEW_BASE", "https://gw.example.com/reviews"},
                                           {"QUOR_VAULT_BACKEND", " kms "},
                                           {"QUOR_ZOLT_CLI", "zoltctl"}})
                                    .service);
  EXPECT_EQ(
      view.to_json(),
      R"({"profile":"production","vault_backend":" kms ",)"
      R"("public_gateway":"https://gw.example.com","bind_host":"0.0.0.0","port":"080",)"
      R"("data_store":{"mode":"sqlite","label":"Local SQLite","durable":false,)"
      R"("note":"SQLite is suitable for local/dev only. Use Postgres or GCS for hosted production."},)"
      R"("review_base_url":"https://gw.example.com/reviews",)"
      R"("connector_setup":{"local_dev":"zolt attach cursor --gateway http://127.0.0.1:80 --project owner/repo",)"
      R"("production":"zolt attach cursor --gateway https://gw.example.com --project owner/repo"}})");
  // A value that is not UTF-8 counts as unset.
  EXPECT_EQ(
      service::environment_view(config_of({{"QUOR_VAULT_BACKEND", "\xfe"}}).service).vault_backend,
      "environment");
}

// Each case goes through the whole route and parses the JSON it answers.
TEST(DeploymentViews, ConnectorSetupFromTheEnvironment) {
  struct Case {
    const char* name;
    Variables variables;
    std::string command;
    std::string cli;
    std::string gateway;
  };
  const Case cases[] = {
      {"defaults", {}, "quor-mcp-github", "zolt", "http://127.0.0.1:8788"},
      // An agent appends /v1/write-attempts to the address: "//v1/..." would answer 404.
      {"a trailing slash goes",
       {{"QUOR_PUBLIC_GATEWAY", "https://gw.example.com/"}},
       "quor-mcp-github",
       "zolt",
       "https://gw.example.com"},
      {"the bind address when no public address is set",
       {{"QUOR_BIND_HOST", "::1"}, {"PORT", "9001"}},
       "quor-mcp-github",
       "zolt",
       "http://[::1]:9001"},
      {"an empty command-line tool",
       {{"QUOR_ZOLT_CLI", ""}},
       "quor-mcp-github",
       "",
       "http://127.0.0.1:8788"},
      {"names as set",
       {{"QUOR_MCP_GITHUB", " my-mcp"}, {"QUOR_ZOLT_CLI", "zoltctl"}},
       " my-mcp",
       "zoltctl",
       "http://127.0.0.1:8788"},
      {"names that are not UTF-8 count as unset",
       {{"QUOR_MCP_GITHUB", "\xff"}, {"QUOR_ZOLT_CLI", "\xc3"}},
       "quor-mcp-github",
       "zolt",
       "http://127.0.0.1:8788"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Json setup = parse(answer(c.variables, "/api/setup/mcp").body);
    // The project placeholder ends the three attach templates but not list_projects.
    const std::string project = " --project <project-id-or-owner/repo>";
    EXPECT_EQ(setup.at("command"), c.command);
    EXPECT_EQ(setup.at("zoltctl"), c.cli);
    EXPECT_EQ(setup.at("gateway"), c.gateway);
    EXPECT_EQ(setup.at("env").at("QUOR_GATEWAY"), c.gateway);
    EXPECT_EQ(setup.at("commands"),
              Json({{"claude_template", c.cli + " attach claude --gateway " + c.gateway + project},
                    {"codex_template", c.cli + " attach codex --gateway " + c.gateway + project},
                    {"cursor_template", c.cli + " attach cursor --gateway " + c.gateway + project},
                    {"list_projects", c.cli + " projects --gateway " + c.gateway}}));
    // The Claude desktop entry sits under mcpServers as "quor-github". The loop checks it, along
    // with the cursor and codex entries, through pointers, so no Json is copied.
    const Json& claude = setup.at("claude_desktop").at("mcpServers").at("quor-github");
    for (const Json* entry : {&setup.at("cursor"), &setup.at("codex"), &claude}) {
      EXPECT_EQ(entry->at("command"), c.command);
      EXPECT_EQ(entry->at("env").at("QUOR_GATEWAY"), c.gateway);
    }
  }
}

// The GitHub web host is read once: the watch and the use cases name repositories by the same
// host, which a test base for the REST API does not change.
TEST(DeploymentViews, OneGithubWebHost) {
  // The web host is trimmed, so " ghe.example.com:8443 " becomes "ghe.example.com:8443", and the
  // same value reaches both the service and the watch settings. QUOR_GITHUB_TEST_BASE changes only
  // web_base, and with nothing set the host is "github.com".
  const GatewayConfig config = config_of({{"QUOR_GITHUB_WEB_HOST", " ghe.example.com:8443 "},
                                          {"QUOR_GITHUB_TEST_BASE", "http://127.0.0.1:9"}});
  EXPECT_EQ(config.service.github.web_host, "ghe.example.com:8443");
  EXPECT_EQ(config.watch.github_web_host, "ghe.example.com:8443");
  EXPECT_EQ(config.service.github.web_base, "http://127.0.0.1:9");
  EXPECT_EQ(config_of({}).service.github.web_host, "github.com");
}

}  // namespace
}  // namespace quor::main
