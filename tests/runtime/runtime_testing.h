#pragma once

// Runtime fixtures shared by the runtime tests: a Runtime over a fresh database of either
// backend, and envelope builders.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "canonical/json_writer.h"
#include "govern/policy.h"
#include "govern/test_json.h"
#include "runtime/runtime.h"
#include "skill/lanes.h"
#include "store/store_testing.h"

namespace quor::runtime::testing {

using govern::default_policy;
using govern::testing::parse_json;
using skill::new_skill_lane;

// A value's compact text, "<absent>" for none.
inline std::string compact(const std::optional<canonical::Json>& value) {
  return value ? canonical::to_compact_json(*value) : "<absent>";
}

// The records of a list read that must succeed with every row readable.
template <class T>
std::vector<T> records_of(RuntimeResult<store::Rows<T>> rows) {
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().to_string());
  if (!rows) return {};
  EXPECT_TRUE(rows->unreadable.empty());
  return std::move(rows->records);
}
template <class T>
std::vector<T> records_of(RuntimeResult<std::vector<T>> rows) {
  EXPECT_TRUE(rows.has_value()) << (rows ? "" : rows.error().to_string());
  if (!rows) return {};
  return std::move(*rows);
}

using store::testing::BackendKind;

inline records::CanonicalActionEnvelope make_envelope(
    const std::string& attempt_id, records::ActionClass action_class, canonical::Json payload,
    std::optional<std::string> repo = std::string("acme/app")) {
  records::CanonicalActionEnvelope e;
  e.envelope_version = "1";
  e.attempt_id = attempt_id;
  e.agent_id = "codex-agent";
  e.tool_id = "github";
  e.action_class = action_class;
  e.resource_scope = repo ? "repo:" + *repo : "repo:unknown";
  e.environment = "staging";
  e.repo = std::move(repo);
  e.branch = "main";
  e.tool_schema_hash = "sha256:github-tool-schema-v1";
  e.policy_id = "quor.github-agent-policy";
  e.policy_version = "0.1.0";
  e.payload = std::move(payload);
  return e;
}

inline canonical::Json path_payload(const std::string& path, const std::string& content = "x") {
  canonical::Json p = canonical::Json::object();
  p["path"] = path;
  p["content"] = content;
  return p;
}

// A Runtime on a fresh database of one backend (PostgreSQL tests skip or fail as the store
// tests do when no server is configured).
class RuntimeOnBackend : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == BackendKind::kPostgres) {
      store::testing::require_postgres();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    db_ = std::make_unique<store::testing::TestDatabase>(GetParam());
    open_runtime(RuntimeConfig::default_config());
  }

  void open_runtime(RuntimeConfig config) {
    auto store = db_->open();
    ASSERT_TRUE(store.has_value()) << store.error();
    runtime_.emplace(default_policy(), std::move(config), std::move(*store));
  }

  Runtime& rt() { return *runtime_; }
  store::testing::TestDatabase& db() { return *db_; }
  std::optional<std::string> head() {
    auto h = rt().store().get_meta("previous_receipt_digest");
    EXPECT_TRUE(h.has_value());
    return h ? *h : std::nullopt;
  }
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::optional<Runtime> runtime_;
};

inline std::string backend_param_name(const ::testing::TestParamInfo<BackendKind>& info) {
  return store::testing::backend_name(info.param);
}

}  // namespace quor::runtime::testing
