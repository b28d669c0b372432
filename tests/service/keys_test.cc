// Ids and keys a caller chooses, and the file paths of a tool call, are refused with one text
// when they hold U+0000, on both stores (PostgreSQL would refuse them with its own message,
// SQLite would keep them), while payload contents holding it are decided and stored as they are.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "runtime/runtime_testing.h"
#include "service/attempts.h"
#include "service/governance.h"
#include "service/reviews.h"
#include "service/services.h"
#include "util/key_text.h"

namespace quor::service {
namespace {

using canonical::Json;
using records::ActionClass;
using records::GatewayMode;
using runtime::testing::BackendKind;
using runtime::testing::make_envelope;
using runtime::testing::path_payload;
using runtime::testing::records_of;

// Built with an explicit length of 3 because the const char* constructor stops at the first NUL
// and would yield just "a"; the NUL sits mid-string, so a check that looks only at the ends would
// miss it.
const std::string kNul("a\0b", 3);

// Each TEST_P runs once per BackendKind listed at the bottom, so every expectation here must hold
// for both SQLite and PostgreSQL.
class NulKeys : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == BackendKind::kPostgres) {
      store::testing::require_postgres();
      // require_postgres can skip or fail the test; returning here leaves db_ and services_ null,
      // and gtest then does not run the test body.
      if (IsSkipped() || HasFatalFailure()) return;
    }
    db_ = std::make_unique<store::testing::TestDatabase>(GetParam());
    auto store = db_->open();
    // A failed open stops the test here, before services_ is built, with the store's error text in
    // the message.
    ASSERT_TRUE(store.has_value()) << store.error();
    ServiceConfig settings;
    // Payload export is switched on, and the export case below expects its refusal to carry the
    // attempt_id text.
    settings.allow_payload_export = true;
    services_ = std::make_unique<Services>(
        runtime::SharedRuntime(runtime::Runtime(
            govern::default_policy(), runtime::RuntimeConfig::default_config(), std::move(*store))),
        std::move(settings));
  }

  Services& services() { return *services_; }
  // The guard from lock() lives until the end of the full expression, so each rt()->call() holds
  // it for that one call only.
  runtime::SharedRuntime::Guard rt() const { return services_->runtime.lock(); }

  // A hook's tool call with `payload`.
  ServiceResult<ToolCallOutcome> hook_call(const std::string& operation, Json payload) {
    return submit_tool_call(services(), ToolCall{"claude_hook", "agent-7", operation, payload});
  }

 private:
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::unique_ptr<Services> services_;
};

// Whether it succeeded, and the error when not.
template <class T>
ServiceResult<void> outcome_of(const ServiceResult<T>& result) {
  // Drops the success value so results of different ServiceResult<T> types fit the one
  // std::function<ServiceResult<void>()> column of the case table.
  if (!result) return std::unexpected(result.error());
  return {};
}

void expect_refused(const ServiceResult<void>& result, std::string_view name) {
  // ASSERT_FALSE returns only from this helper: for an accepted call, the kind and message checks
  // are skipped and the caller's loop moves on to the next door.
  ASSERT_FALSE(result.has_value()) << "accepted";
  EXPECT_EQ(result.error().kind, ServiceError::Kind::kInvalid);
  EXPECT_EQ(result.error().message, util::nul_refusal(name));
}

TEST_P(NulKeys, EveryDoorRefusesThemWithOneText) {
  // Gives p1 a known operator, "ops", before any case runs; the last check shows the NUL mode
  // changes did not replace it.
  ASSERT_TRUE(rt()->set_mode("p1", GatewayMode::kObserve, "ops").has_value());
  const ReviewInput review{"reviewer", "checked"};
  // Each row pairs a door's label with the field name the refusal text must cite, and a call that
  // passes kNul through that one field.
  const struct {
    const char* door;
    std::string_view name;
    std::function<ServiceResult<void>()> call;
  } kCases[] = {
      {"client envelope, attempt id", "attempt_id",
       [&] {
         return outcome_of(submit_envelope(
             services(), make_envelope(kNul, ActionClass::kDocsWrite, path_payload("docs/a.md"))));
       }},
      {"client envelope, repository", "repo",
       [&] {
         // Only the repository argument, the fifth, carries the NUL; the other arguments match the
         // first row.
         return outcome_of(submit_envelope(
             services(),
             make_envelope("", ActionClass::kDocsWrite, path_payload("docs/a.md"), kNul)));
       }},
      {"hook project", "project_id",
       [&] {
         Json payload = Json::object({{"arguments", Json::object()}, {"project_id", kNul}});
         return outcome_of(hook_call("Write", payload));
       }},
      {"hook arguments' project", "project_id",
       [&] {
         // The same project_id refusal is expected whether the id sits at the payload's top level
         // or inside its arguments.
         Json payload = Json::object({{"arguments", Json::object({{"project_id", kNul}})}});
         return outcome_of(hook_call("Write", payload));
       }},
      {"hook repository", "repo",
       [&] {
         // The NUL comes after a normal "o/" prefix, so the whole value must be scanned, not only
         // its start.
         Json payload = Json::object({{"arguments", Json::object()}, {"repo", "o/" + kNul}});
         return outcome_of(hook_call("Write", payload));
       }},
      {"mode read", "project_id", [&] { return outcome_of(project_mode(services(), kNul)); }},
      {"mode change, project", "project_id",
       [&] {
         return outcome_of(set_project_mode(services(), {GatewayMode::kObserve, "ops", kNul}));
       }},
      {"mode change, operator", "operator_id",
       [&] {
         // Same call as the row above, with the NUL moved from the third field to the second,
         // which the test expects to be cited as operator_id.
         return outcome_of(set_project_mode(services(), {GatewayMode::kObserve, kNul, "p1"}));
       }},
      {"protected classes, project", "project_id",
       [&] { return outcome_of(set_protected_classes(services(), "ops", kNul, {"deploy"})); }},
      {"protected classes, operator", "operator_id",
       [&] { return outcome_of(set_protected_classes(services(), kNul, "p1", {"deploy"})); }},
      {"lane authorisation, skill", "skill_id",
       [&] {
         return outcome_of(authorize_lane(services(), {kNul, "docs_write", "ops", "ok"}));
       }},
      {"lane authorisation, class", "action_class",
       [&] {
         return outcome_of(authorize_lane(services(), {"repo:o/r", kNul, "ops", "ok"}));
       }},
      {"approval", "attempt_id",
       [&] { return outcome_of(approve_attempt(services(), kNul, review)); }},
      {"rejection", "attempt_id",
       [&] { return outcome_of(reject_attempt(services(), kNul, review)); }},
      {"held payload", "attempt_id", [&] { return outcome_of(held_payload(services(), kNul)); }},
      {"payload export", "attempt_id",
       [&] { return outcome_of(export_payload(services(), kNul, "ops", "audit")); }},
  };
  for (const auto& c : kCases) {
    // Puts the door's label into any failure message raised inside the loop.
    SCOPED_TRACE(c.door);
    expect_refused(c.call(), c.name);
  }
  // Nothing reached the records.
  EXPECT_TRUE(records_of(rt()->list_decisions()).empty());
  EXPECT_TRUE(records_of(rt()->list_lanes()).empty());
  // Still "ops" after both mode-change cases, so neither one wrote p1's mode.
  EXPECT_EQ(rt()->mode_operator("p1"), "ops");
}

TEST_P(NulKeys, ProjectsAreNeitherReadNorWrittenUnderThem) {
  // The store's project table is called directly, below the services; its error's to_string() must
  // match the same text.
  auto read = rt()->projects().get(kNul);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), util::nul_refusal("project_id"));
  records::ProjectRecord project;
  project.id = kNul;
  project.name = "room";
  project.kind = "computer_use";
  // Every other field is filled, so the key is the only thing the put can object to.
  project.created_at = records::Timestamp::now();
  auto put = rt()->projects().put(project);
  ASSERT_FALSE(put.has_value());
  EXPECT_EQ(put.error().to_string(), util::nul_refusal("project_id"));
  // An empty listing shows the refused put left no row on either backend.
  EXPECT_TRUE(records_of(rt()->projects().list()).empty());
}

TEST_P(NulKeys, PayloadContentsHoldingItAreDecidedAndKept) {
  // The NUL sits in the middle of file content rather than in an id or key, so this call is
  // expected to be accepted.
  const std::string content = "line one\n" + kNul + "\n";
  Json arguments = Json::object({{"file_path", "docs/guide.md"}, {"content", content}});
  // A second path in "paths" alongside file_path; both show up as hook_write meta keys below.
  arguments["paths"] = Json::array({"docs/other.md"});
  auto outcome = hook_call("Write", Json::object({{"arguments", arguments}, {"repo", "o/r"}}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
  // The outcome is a variant; get_if gives null if the call ended in any other alternative than a
  // decision.
  const auto* decided = std::get_if<ToolCallDecision>(&*outcome);
  ASSERT_NE(decided, nullptr);
  auto envelope = rt()->envelope(decided->decision.attempt_id);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().to_string();
  // The stored payload still holds the content, NUL included, exactly as it was sent.
  EXPECT_EQ(envelope->payload.at("content"), content);
  EXPECT_EQ(records_of(rt()->list_decisions()).size(), 1u);
  EXPECT_TRUE(rt()->store().get_meta("hook_write:docs/other.md").value().has_value());
  EXPECT_TRUE(rt()->store().get_meta("hook_write:docs/guide.md").value().has_value());

  // A path holding it names no file: the call is refused with the same kind of text, and
  // nothing of it is recorded.
  arguments["paths"].push_back("docs/" + kNul + ".md");
  // A fresh, clean file_path, so the last check can show that nothing of the refused call was
  // written; only the "paths" entry is bad, and the refusal names "paths".
  arguments["file_path"] = "docs/third.md";
  auto refused = hook_call("Write", Json::object({{"arguments", arguments}, {"repo", "o/r"}}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, ServiceError::Kind::kInvalid);
  EXPECT_EQ(refused.error().message, util::nul_refusal("paths"));
  // Still the single decision from the accepted call above.
  EXPECT_EQ(records_of(rt()->list_decisions()).size(), 1u);
  EXPECT_FALSE(rt()->store().get_meta("hook_write:docs/third.md").value().has_value());
}

// backend_param_name supplies the readable suffix each backend's test instances are named with.
INSTANTIATE_TEST_SUITE_P(Backends, NulKeys,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         runtime::testing::backend_param_name);

}  // namespace
}  // namespace quor::service
