#pragma once

// Fixture of the project route tests: the real gateway binary on a free port over a SQLite
// file that the test can seed before the start and read while the gateway runs, and the
// GitHub fake, reached as the gateway's GitHub when a test asks for it.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "canonical/json_reader.h"
#include "govern/policy.h"
#include "runtime/runtime.h"
#include "runtime/runtime_config.h"
#include "store/store_testing.h"
#include "support/gateway_process.h"
#include "support/github_fake.h"
#include "support/http_client.h"

namespace quor::api::testing {

using canonical::Json;
using github::testing::FakeAnswer;
using github::testing::GithubFake;
using github::testing::RecordedRequest;
using test_support::ClientResponse;
using test_support::Env;

inline const std::string kJsonHeader = "Content-Type: application/json";
inline const std::string kUserToken = "ghp_development_token";

inline Json parse_body(const std::string& text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  EXPECT_TRUE(value.has_value()) << "not JSON: " << text;
  return value ? *value : Json();
}

// How the gateway reaches GitHub.
enum class Credential {
  kNone,         // the fake is GitHub, but neither the App nor a token is configured
  kApp,          // the App (the fake checks its token)
  kDevelopment,  // QUOR_GITHUB_TOKEN, accepted by the fake for every repository
};

class ProjectRoutes : public ::testing::Test {
 protected:
  ProjectRoutes() : db_(store::testing::BackendKind::kSqlite) {}

  // Runs `seed` on a Runtime over the gateway's database (before start(), or while it runs).
  void seed(const std::function<void(runtime::Runtime&)>& seed) {
    auto store = db_.open();
    ASSERT_TRUE(store.has_value()) << store.error();
    runtime::Runtime rt(govern::default_policy(), runtime::RuntimeConfig::default_config(),
                        std::move(*store));
    seed(rt);
  }

  // A project stored as it is given.
  void put_project(records::ProjectRecord project) {
    seed([&](runtime::Runtime& rt) { ASSERT_TRUE(rt.projects().put(std::move(project))); });
  }

  void start(Credential credential = Credential::kNone, Env env = {}) {
    env.emplace("QUOR_GATEWAY_DB", db_.location());
    env.emplace("QUOR_GITHUB_TEST_BASE", fake_.base_url());
    if (credential == Credential::kApp) {
      env.emplace("QUOR_GITHUB_APP_ID", fake_.app_id());
      env.emplace("QUOR_GITHUB_APP_PRIVATE_KEY", github::testing::test_app_key().private_pem);
    } else if (credential == Credential::kDevelopment) {
      env.emplace("QUOR_GITHUB_TOKEN", kUserToken);
      fake_.add_user_token(kUserToken);
    }
    // PORT=0: the gateway binds a free port itself and names it in its banner.
    gateway_ = std::make_unique<test_support::GatewayProcess>(
        QUOR_GATEWAY_BINARY, std::vector<std::string>{}, std::move(env));
    ASSERT_TRUE(gateway_->wait_ready()) << gateway_->err();
    port_ = gateway_->port();
  }

  ClientResponse get(const std::string& target) {
    auto response = test_support::fetch(port_, "GET", target);
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(ClientResponse{});
  }
  // A POST with a JSON body, or with no body at all.
  ClientResponse post(const std::string& target, std::optional<std::string> body = std::nullopt) {
    auto response = body ? test_support::fetch(port_, "POST", target, {kJsonHeader}, *body)
                         : test_support::fetch(port_, "POST", target);
    EXPECT_TRUE(response.has_value()) << target;
    return response.value_or(ClientResponse{});
  }
  // The answer of a POST that must succeed.
  Json post_ok(const std::string& target, std::optional<std::string> body = std::nullopt) {
    const ClientResponse response = post(target, std::move(body));
    EXPECT_EQ(response.status, 200) << target << ": " << response.body;
    return parse_body(response.body);
  }
  // The id of a project created (or found) by POST /api/projects.
  std::string create(const std::string& body) {
    const Json project = post_ok("/api/projects", body);
    return project.contains("id") ? project.at("id").get<std::string>() : std::string();
  }
  Json observe(const std::string& id) { return post_ok("/api/projects/" + id + "/observe"); }

  // Column 0 of every row, read beside the running gateway.
  std::vector<std::string> sql(const std::string& query) const { return db_.raw_query(query); }
  size_t project_rows() const { return sql("SELECT id FROM projects").size(); }
  // "skill_id action_class" of every lane, in order.
  std::vector<std::string> lanes() const {
    return sql("SELECT skill_id || ' ' || action_class FROM lanes ORDER BY 1");
  }

  std::string gateway_err() const { return gateway_ ? gateway_->err() : std::string(); }

  GithubFake fake_;
  store::testing::TestDatabase db_;
  uint16_t port_ = 0;
  std::unique_ptr<test_support::GatewayProcess> gateway_;
};

// A stored project of any shape.
inline records::ProjectRecord project_record(std::string id, std::string kind,
                                             std::optional<std::string> repo) {
  records::ProjectRecord project;
  project.id = std::move(id);
  project.name = repo.value_or("unnamed");
  project.kind = std::move(kind);
  project.repo = std::move(repo);
  project.system = project.kind;
  project.created_at = records::Timestamp::now();
  return project;
}

}  // namespace quor::api::testing
