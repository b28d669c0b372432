#pragma once

// Handler-level fixture of the operator API tests: an AppState over a Runtime on a fresh
// SQLite file, with the environment the routes read cleared for each test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "govern/policy.h"
#include "main/app_state.h"
#include "main/http.h"
#include "records/json_reader.h"
#include "runtime/runtime.h"
#include "runtime/runtime_config.h"
#include "runtime/runtime_testing.h"
#include "store/store_testing.h"
#include "support/github_fake.h"

namespace quor::api::testing {

using govern::testing::make_envelope;
using govern::testing::path_payload;
using records::ActionClass;
using records::GatewayMode;
using records::Json;
using store::testing::ScopedEnv;

inline Json parse_json(std::string_view text) {
  records::JsonReader reader(text);
  auto value = reader.read_any();
  EXPECT_TRUE(value.has_value()) << "not JSON: " << text;
  return value ? *value : Json();
}

// A repository on the fake GitHub with the App installed on it.
inline void install_repo(github::testing::GithubFake& fake, const std::string& full_name) {
  github::testing::FakeRepo repo;
  repo.full_name = full_name;
  fake.add_repo(std::move(repo));
  fake.install(full_name, 7);
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { open(govern::RuntimeConfig::default_config()); }

  void open(govern::RuntimeConfig config) {
    db_ = std::make_unique<store::testing::TestDatabase>(store::testing::BackendKind::kSqlite);
    auto store = db_->open();
    ASSERT_TRUE(store.has_value()) << store.error();
    state_ = std::make_unique<gateway::AppState>(
        gateway::AppState{"",
                          govern::SharedRuntime(govern::Runtime(
                              govern::default_policy(), std::move(config), std::move(*store))),
                          false});
  }

  const gateway::AppState& state() const { return *state_; }
  govern::SharedRuntime::Guard rt() const { return state_->runtime.lock(); }
  store::testing::TestDatabase& db() { return *db_; }

  // Evaluates an envelope directly, as any door would.
  records::GatewayDecision evaluate(records::CanonicalActionEnvelope envelope) {
    auto decision = rt()->evaluate_attempt(std::move(envelope));
    EXPECT_TRUE(decision.has_value()) << (decision ? "" : decision.error().to_string());
    return decision ? *decision : records::GatewayDecision{};
  }

  // A docs write in an enforce project: held, and its escrow binds execution.
  records::GatewayDecision hold_binding(const std::string& attempt_id,
                                        std::optional<std::string> repo = "acme/app") {
    const std::string project = repo ? *repo : "github";
    EXPECT_TRUE(rt()->set_mode(project, GatewayMode::kEnforce, "ops").has_value());
    return evaluate(make_envelope(attempt_id, ActionClass::kDocsWrite,
                                  path_payload("docs/guide.md"), std::move(repo)));
  }

  // The same in an observe project: held without binding execution.
  records::GatewayDecision hold_observed(const std::string& attempt_id) {
    return evaluate(make_envelope(attempt_id, ActionClass::kDocsWrite,
                                  path_payload("docs/guide.md"), std::string("acme/observed")));
  }

  std::optional<std::string> meta(std::string_view key) {
    auto value = rt()->store().get_meta(key);
    EXPECT_TRUE(value.has_value());
    return value ? *value : std::nullopt;
  }

 private:
  store::testing::CleanKeyEnv keys_;
  ScopedEnv checks_{"QUOR_GITHUB_CHECKS", std::nullopt};
  ScopedEnv export_{"QUOR_ALLOW_PAYLOAD_EXPORT", std::nullopt};
  ScopedEnv support_{"QUOR_SUPPORT_EMAIL", std::nullopt};
  ScopedEnv app_id_{"QUOR_GITHUB_APP_ID", std::nullopt};
  ScopedEnv app_key_{"QUOR_GITHUB_APP_PRIVATE_KEY", std::nullopt};
  ScopedEnv app_key_file_{"QUOR_GITHUB_APP_PRIVATE_KEY_FILE", std::nullopt};
  ScopedEnv quor_token_{"QUOR_GITHUB_TOKEN", std::nullopt};
  ScopedEnv github_token_{"GITHUB_TOKEN", std::nullopt};
  ScopedEnv test_base_{"QUOR_GITHUB_TEST_BASE", std::nullopt};
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::unique_ptr<gateway::AppState> state_;
};

}  // namespace quor::api::testing
