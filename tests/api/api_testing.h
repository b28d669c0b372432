#pragma once

// Handler-level fixture of the operator API tests: the use cases over a Runtime on a fresh
// SQLite file, with their settings given by each test.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json_reader.h"
#include "govern/policy.h"
#include "http/http.h"
#include "runtime/runtime.h"
#include "runtime/runtime_config.h"
#include "runtime/runtime_testing.h"
#include "service/services.h"
#include "store/store_testing.h"
#include "support/github_fake.h"

namespace quor::api::testing {

using canonical::Json;
using records::ActionClass;
using records::GatewayMode;
using runtime::testing::make_envelope;
using runtime::testing::path_payload;
using runtime::testing::records_of;

inline Json parse_json(std::string_view text) {
  canonical::JsonReader reader(text);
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

// Use cases that reach `fake` as GitHub, with decision check runs on or off.
inline service::ServiceConfig github_settings(const github::testing::GithubFake& fake,
                                              bool app = true, bool checks = true) {
  service::ServiceConfig settings;
  settings.github = github::testing::fake_github_config(fake, app);
  settings.github.checks = checks;
  return settings;
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override { open(runtime::RuntimeConfig::default_config()); }

  // A fresh database with a runtime of `config` and use cases of `settings`.
  void open(runtime::RuntimeConfig config, service::ServiceConfig settings = {}) {
    services_.reset();
    db_ = std::make_unique<store::testing::TestDatabase>(store::testing::BackendKind::kSqlite);
    runtime_config_ = std::move(config);
    reconfigure(std::move(settings));
  }

  // The same database and runtime configuration, with the use cases of `settings`.
  void reconfigure(service::ServiceConfig settings) {
    services_.reset();  // closes the store before it is opened again
    auto store = db_->open();
    ASSERT_TRUE(store.has_value()) << store.error();
    services_ = std::make_unique<service::Services>(
        runtime::SharedRuntime(
            runtime::Runtime(govern::default_policy(), runtime_config_, std::move(*store))),
        std::move(settings));
  }

  service::Services& services() { return *services_; }
  runtime::SharedRuntime::Guard rt() const { return services_->runtime.lock(); }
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
  runtime::RuntimeConfig runtime_config_;
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::unique_ptr<service::Services> services_;
};

}  // namespace quor::api::testing
