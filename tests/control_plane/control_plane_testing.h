/*
 * Test fixtures for the state views. Each parameterized test opens a fresh database of one
 * backend, builds Services over a Runtime with the default policy and a fixed signing config, and
 * creates two StateViews lazily: one with a runtime reader of its own, one reading under the
 * runtime lock. seed_fixture writes projects, signed receipt chains linked through a running head
 * digest, decisions, envelopes, escrow, lanes, a transition and meta keys, all under the caller's
 * runtime lock. arrays_as_multisets compares answers whose row order differs, and
 * strip_view_columns turns the schema back into one without the view columns.
 */
#pragma once

// Fixtures of the state view tests: the use cases over a fresh database of either backend with
// the view's own connection, a fixed clock, and a small store holding one of each case with
// fixed ids, times and signing secret.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/canonical.h"
#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "control_plane/state_views.h"
#include "govern/policy.h"
#include "records/digest.h"
#include "runtime/runtime.h"
#include "runtime/runtime_testing.h"
#include "service/services.h"
#include "store/meta_keys.h"
#include "store/store_testing.h"

namespace quor::control_plane::testing {

using canonical::Json;
using records::ActionClass;
using records::AuthorityState;
using records::DecisionStatus;
using records::GatewayMode;
using records::Timestamp;
using store::testing::BackendKind;

// 2025-06-01T12:00:00Z.
inline constexpr Timestamp kNow{1748779200, 0};
// Every seeded payload's text carries this followed by "-" and a tag, so a rendered answer that
// contains it has leaked payload content; the golden test checks that it does not.
inline constexpr std::string_view kPayloadMarker = "PAYLOAD-MARKER";
// Passed to Services as the watch root. It is also the workspace project's repo and appears
// literally in the watch attempt's resource_scope, "workspace:/work/acme".
inline constexpr std::string_view kWatchRoot = "/work/acme";

// Only the seconds are subtracted; nanos replaces kNow's zero nanos. Example: ago(600,
// 250'000'000) is {1748778600, 250000000}.
inline Timestamp ago(int64_t seconds, uint32_t nanos = 0) {
  return Timestamp{kNow.seconds - seconds, nanos};
}

// On text that does not parse, records a non-fatal failure showing the first 200 characters and
// returns a default Json, so the test goes on comparing.
inline Json parse_json(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  EXPECT_TRUE(value.has_value()) << "not JSON: " << text.substr(0, 200);
  return value ? *value : Json();
}

// The value with every array's elements sorted by their canonical text, at every depth: two
// answers compared this way are equal as multisets of rows.
inline Json arrays_as_multisets(const Json& value) {
  // Objects keep their keys; only the values are normalized, recursively.
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = arrays_as_multisets(member);
    return out;
  }
  // Scalars come back as they are.
  if (!value.is_array()) return value;
  std::vector<std::pair<std::string, Json>> elements;
  for (const Json& element : value) {
    // Each element is normalized before its canonical text is taken, so nested arrays are already
    // sorted when the sort key is made. Both [[2,1],[3]] and [[3],[1,2]] therefore end up as the
    // same value.
    Json normal = arrays_as_multisets(element);
    elements.emplace_back(canonical::canonical_json(normal), std::move(normal));
  }
  // The sort is not stable. Elements with equal keys have equal canonical text, though, so their
  // relative order cannot change the result.
  std::sort(elements.begin(), elements.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::array();
  for (auto& [text, element] : elements) out.push_back(std::move(element));
  return out;
}

// The signing settings of the fixture: not the development placeholder.
inline runtime::RuntimeConfig fixture_runtime_config() {
  // Starts from the default config and overrides only the key id, the secret and the review base
  // URL. Every chain the fixture signs through the runtime uses this secret. The base URL is the
  // same prefix as the review_url strings the fixture builds by hand.
  runtime::RuntimeConfig config = runtime::RuntimeConfig::default_config();
  config.hmac_key_id = "fixture-key";
  config.hmac_secret = "fixture-signing-secret";
  config.review_base_url = "http://127.0.0.1:8788/reviews";
  return config;
}

// The use cases over a fresh database, and state views over them: `views()` reads through a
// connection of its own, `plain_views()` under the runtime lock on the runtime's connection.
class StateViewsTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    // On PostgreSQL, require_postgres may skip or fail the test. The return then leaves db_ and
    // services_ null, so no test body should run past it.
    if (GetParam() == BackendKind::kPostgres) {
      store::testing::require_postgres();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    // A new database for each test, so seeded rows never carry over between tests.
    db_ = std::make_unique<store::testing::TestDatabase>(GetParam());
    open(fixture_runtime_config());
  }

  // Also called mid-test to reopen the same database, which makes the store run its open-time work
  // again. The views are built over *services_, so they are dropped first and rebuilt lazily
  // against the new Services.
  void open(runtime::RuntimeConfig config, service::ServiceConfig settings = {}) {
    views_.reset();
    plain_views_.reset();
    services_.reset();
    auto store = db_->open();
    // ASSERT in a void function only returns from it, which leaves services_ null after a failed
    // open.
    ASSERT_TRUE(store.has_value()) << store.error();
    services_ = std::make_unique<service::Services>(
        runtime::SharedRuntime(
            runtime::Runtime(govern::default_policy(), std::move(config), std::move(*store))),
        std::move(settings), std::string(kWatchRoot));
  }

  // The fixed clock unless a test sets another.
  Clock clock() {
    // The lambda captures this and reads now_ on every call. A test that changes now_ after the
    // views exist is therefore still seen by them.
    return [this] { return now_; };
  }

  StateViews& views() {
    // Built on first use with a reader from StateViews::runtime_reader over the shared runtime.
    // The golden test expects these reads to report last_from_snapshot.
    if (!views_) {
      views_ = std::make_unique<StateViews>(
          *services_, StateViews::runtime_reader(services_->runtime), clock());
    }
    return *views_;
  }
  StateViews& plain_views() {
    // Built with a null reader, so rows are read on the runtime's connection under its lock. The
    // golden test expects last_from_snapshot to be false here.
    if (!plain_views_) plain_views_ = std::make_unique<StateViews>(*services_, nullptr, clock());
    return *plain_views_;
  }

  service::Services& services() { return *services_; }
  // The guard holds the runtime lock while it lives. In seed_fixture(*rt()) that is the whole full
  // expression.
  runtime::SharedRuntime::Guard rt() { return services_->runtime.lock(); }
  store::testing::TestDatabase& db() { return *db_; }

  // Read by clock() at each call; a test may change it at any point.
  Timestamp now_ = kNow;
  std::unique_ptr<store::testing::TestDatabase> db_;
  std::unique_ptr<service::Services> services_;
  std::unique_ptr<StateViews> views_;
  std::unique_ptr<StateViews> plain_views_;
};

// Names each instantiation after its backend.
inline std::string backend_param_name(const ::testing::TestParamInfo<BackendKind>& info) {
  return store::testing::backend_name(info.param);
}

// As a database of an earlier version holds it: the rows, without the state view's columns,
// their indexes or the arrival order, and without the markers that say they were added.
inline void strip_view_columns(const store::testing::TestDatabase& db) {
  const bool lite = db.kind() == BackendKind::kSqlite;
  const std::string tables = "('decisions', 'receipts', 'escrow', 'transitions')";
  // On SQLite, sql IS NOT NULL excludes the automatic indexes SQLite makes for constraints. On
  // PostgreSQL, the _pkey filter keeps primary keys. In both cases only indexes created for the
  // view are listed.
  const auto indexes = db.raw_query(
      lite ? "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL AND "
             "tbl_name IN " +
                 tables
           : "SELECT indexname FROM pg_indexes WHERE schemaname = current_schema() AND "
             "indexname NOT LIKE '%_pkey' AND tablename IN " +
                 tables);
  // Indexes are dropped before columns because SQLite refuses DROP COLUMN on a column an index
  // uses.
  for (const std::string& index : indexes) db.raw_execute("DROP INDEX " + index);
  // For each table, the view columns to remove, seq included, leaving the rows in their earlier
  // shape.
  const std::vector<std::pair<std::string, std::vector<std::string>>> columns = {
      {"decisions",
       {"project_key", "skill_id", "action_class", "data_surfaces", "received_ns", "status",
        "advisory", "decision_skill", "seq"}},
      {"receipts", {"received_ns", "approved_ns", "executed", "seq"}},
      {"escrow", {"project_key", "received_ns", "awaiting_github", "seq"}},
      {"transitions", {"seq"}}};
  for (const auto& [table, names] : columns) {
    for (const std::string& column : names) {
      db.raw_execute("ALTER TABLE " + table + " DROP COLUMN " + column);
    }
  }
  // Only PostgreSQL has the view_seq sequence; SQLite is left without one to drop.
  if (!lite) db.raw_execute("DROP SEQUENCE view_seq");
  // Removes every state_view_ marker from meta, so the next open finds no record that the columns
  // were added.
  db.raw_execute("DELETE FROM meta WHERE k LIKE 'state_view_%'");
}

// --- the fixture store ------------------------------------------------------------------

struct FixtureAttempt {
  // Defaults describe an observe-mode ALLOW of docs_write by the github tool on one repository.
  // seed_fixture and the history tests change only the fields that differ.
  std::string id;
  Timestamp received_at;
  ActionClass action_class = ActionClass::kDocsWrite;
  std::string tool_id = "github";
  std::optional<std::string> repo = std::string("acme/app");
  std::string resource_scope = "repo:acme/app";
  Json payload = Json::object();
  DecisionStatus status = DecisionStatus::kAllow;
  // When set, the signed policy decision carries this status instead of status, and
  // fixture_decision adds a review URL.
  std::optional<DecisionStatus> advisory = std::nullopt;
  GatewayMode mode = GatewayMode::kObserve;
  AuthorityState lane_state = AuthorityState::kObserve;
};

inline records::CanonicalActionEnvelope fixture_envelope(const FixtureAttempt& a) {
  records::CanonicalActionEnvelope e;
  e.envelope_version = "1";
  e.attempt_id = a.id;
  e.agent_id = "cursor-agent";
  e.tool_id = a.tool_id;
  e.action_class = a.action_class;
  e.resource_scope = a.resource_scope;
  e.environment = "local";
  e.repo = a.repo;
  // A branch is set only when there is a repo. The watch attempt, which has no repo, therefore has
  // neither.
  e.branch = a.repo ? std::optional<std::string>("main") : std::nullopt;
  e.tool_schema_hash = "sha256:fixture-tool-schema";
  e.policy_id = "quor.github-agent-policy";
  e.policy_version = "0.1.0";
  e.payload = a.payload;
  return e;
}

// The attempt held for review, its write released by the gateway.
inline records::EscrowRecord fixture_escrow(const FixtureAttempt& a,
                                            const records::ReceiptChain& chain) {
  // binds_execution keeps the EscrowRecord default here. seed_fixture's hold sets it to true.
  records::EscrowRecord escrow;
  escrow.attempt_id = a.id;
  escrow.review_url = "http://127.0.0.1:8788/reviews/" + a.id;
  escrow.release_mode = records::ReleaseMode::kQuorRelease;
  escrow.envelope = fixture_envelope(a);
  escrow.receipt = chain;
  return escrow;
}

// The attempt's first chain, signed with the runtime's secret.
inline records::ReceiptChain fixture_chain(runtime::Runtime& rt, const FixtureAttempt& a,
                                           const std::optional<std::string>& previous) {
  const records::CanonicalActionEnvelope envelope = fixture_envelope(a);
  // The digest of the exact payload is put into both the attempt and the policy decision.
  // with_review and with_execution copy it from chain.attempt.
  const std::string digest =
      records::digest_payload(records::ExactPayload::from_envelope(envelope)).value();
  records::ReceiptChain chain;
  chain.attempt.schema = "zolt.attempt_receipt.v1";
  chain.attempt.attempt_id = a.id;
  chain.attempt.payload_digest = digest;
  chain.attempt.tool_schema_hash = envelope.tool_schema_hash;
  chain.attempt.received_at = a.received_at;
  Json metadata = Json::object();
  metadata["action_class"] = std::string(a.action_class.name());
  metadata["branch"] = envelope.branch ? Json(*envelope.branch) : Json();
  metadata["data_surfaces"] = Json::array();
  metadata["paths"] = Json::array({"fixture/path"});
  // The byte length of the payload's compact JSON text.
  metadata["payload_bytes"] = uint64_t{canonical::to_compact_json(a.payload).size()};
  metadata["repo"] = a.repo ? Json(*a.repo) : Json();
  chain.attempt.metadata = metadata;
  chain.policy_decision.schema = "zolt.policy_decision.v1";
  chain.policy_decision.decision_id = "decision-" + a.id;
  chain.policy_decision.attempt_id = a.id;
  // For the observe attempt, the gateway decision says ALLOW while the signed policy decision says
  // BLOCK, its advisory.
  chain.policy_decision.status = a.advisory ? *a.advisory : a.status;
  chain.policy_decision.reason = "Fixture policy reason.";
  chain.policy_decision.policy_id = envelope.policy_id;
  chain.policy_decision.policy_version = envelope.policy_version;
  chain.policy_decision.authority_state = a.lane_state;
  chain.policy_decision.payload_digest = digest;
  // Links this chain to the digest passed in. seed_fixture passes its running head; the history
  // tests pass nullopt, which starts an unlinked chain.
  chain.previous_receipt_digest = previous;
  // value() assumes signing succeeds; if it does not, the test aborts with an exception.
  return rt.sign_chain(std::move(chain)).value();
}

// Takes the chain by value, adds the review and signs it again. The caller sets
// previous_receipt_digest beforehand if the new receipt is to follow on from an earlier one.
inline records::ReceiptChain with_review(runtime::Runtime& rt, records::ReceiptChain chain,
                                         bool approved, Timestamp at) {
  records::ReviewReceipt review;
  review.schema = "zolt.review_receipt.v1";
  review.review_id = "review-" + chain.attempt.attempt_id;
  review.attempt_id = chain.attempt.attempt_id;
  review.reviewer_id = "rev@acme";
  review.approved = approved;
  review.reason = approved ? "looks right" : "wrong file";
  review.payload_digest = chain.attempt.payload_digest;
  review.reviewed_at = at;
  chain.review = review;
  return rt.sign_chain(std::move(chain)).value();
}

inline records::ReceiptChain with_execution(runtime::Runtime& rt, records::ReceiptChain chain,
                                            Timestamp at) {
  records::ExecutionReceipt execution;
  execution.schema = "zolt.execution_receipt.v1";
  execution.execution_id = "exec-" + chain.attempt.attempt_id;
  execution.attempt_id = chain.attempt.attempt_id;
  execution.executor = "quor-github-app";
  execution.payload_digest = chain.attempt.payload_digest;
  execution.executed_at = at;
  execution.detail = Json{{"op", "put_file"}};
  chain.execution = execution;
  return rt.sign_chain(std::move(chain)).value();
}

inline records::GatewayDecision fixture_decision(const FixtureAttempt& a,
                                                 const records::ReceiptChain& chain) {
  records::GatewayDecision d;
  d.status = a.status;
  d.attempt_id = a.id;
  // A URL whenever review is required or any advisory exists. The watch attempt, ALLOW with
  // advisory REVIEW_REQUIRED, therefore gets one.
  if (a.status.value() == DecisionStatus::kReviewRequired || a.advisory) {
    d.review_url = "http://127.0.0.1:8788/reviews/" + a.id;
  }
  d.reason = "Fixture decision reason.";
  d.receipt = chain;
  d.mode = a.mode;
  d.advisory = a.advisory;
  // "repo:" plus the repo when there is one, otherwise the resource scope, such as
  // "workspace:/work/acme". These are the skill ids the seeded lanes use.
  d.skill_id = a.repo ? "repo:" + *a.repo : a.resource_scope;
  d.autonomy_state = a.lane_state;
  // Always false, even for the approved-and-executed attempt. Its execution is recorded only in
  // its receipts.
  d.executed = false;
  return d;
}

inline records::ProjectRecord fixture_project(std::string id, std::string name, std::string kind,
                                              std::optional<std::string> repo,
                                              std::optional<std::string> system) {
  records::ProjectRecord p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.repo = std::move(repo);
  p.system = std::move(system);
  // Every project is created 30 days before kNow.
  p.created_at = ago(30 * 86400);
  return p;
}

inline records::SkillLane fixture_lane(std::string skill_id, ActionClass action_class,
                                       AuthorityState state, uint32_t clean, uint32_t mismatches,
                                       uint32_t rejects) {
  records::SkillLane lane;
  lane.skill_id = std::move(skill_id);
  lane.action_class = std::string(action_class.name());
  lane.state = state;
  lane.clean_approvals = clean;
  lane.mismatches = mismatches;
  lane.rejects = rejects;
  return lane;
}

inline Json marked_payload(const std::string& project_id, const std::string& path,
                           const std::string& tag) {
  Json payload = Json::object();
  // An empty id leaves project_id out, but a blank one such as "  " is kept. The path is always
  // written, even when empty.
  if (!project_id.empty()) payload["project_id"] = project_id;
  payload["path"] = path;
  payload["content"] = std::string(kPayloadMarker) + "-" + tag;
  return payload;
}

// Writes the fixture: three projects of the three kinds; an observe ALLOW with advisory BLOCK;
// a held attempt (pending); an approved and executed one; a rejected one; a decision without
// envelope; a watch attempt with a data surface; an old decision and an old held attempt
// (outside the 24-hour window); a bounded_autonomous lane, a never-graduate lane with a
// reject and three others; a transition; explanations; a mode, its operator and protected
// classes; canaries and heartbeats; a GitHub login. Every payload carries kPayloadMarker.
inline void seed_fixture(runtime::Runtime& rt) {
  store::Store& s = rt.store();
  // The receipt digest of the most recent signed chain. Each chain links to it, and the final
  // value is stored as the chain head.
  std::optional<std::string> head;
  // Signs the attempt's chain linked to head and advances head. It then writes the envelope only
  // if asked, followed by the decision and the receipt.
  const auto put = [&](const FixtureAttempt& a, bool with_envelope) {
    records::ReceiptChain chain = fixture_chain(rt, a, head);
    head = chain.receipt_digest;
    if (with_envelope) {
      EXPECT_TRUE(s.put_envelope(fixture_envelope(a)).has_value());
    }
    EXPECT_TRUE(s.put_decision(fixture_decision(a, chain)).has_value());
    EXPECT_TRUE(s.put_receipt(chain).has_value());
    return chain;
  };
  const auto hold = [&](const FixtureAttempt& a, const records::ReceiptChain& chain) {
    records::EscrowRecord escrow = fixture_escrow(a, chain);
    escrow.binds_execution = true;
    // ASSERT inside the lambda returns from the lambda only. The caller checks HasFatalFailure
    // after seeding.
    ASSERT_TRUE(s.put_escrow(escrow).has_value());
  };

  ASSERT_TRUE(s.put_project(fixture_project("project-gh", "acme/app", "github",
                                            std::string("acme/app"), std::string("github")))
                  .has_value());
  {
    records::ProjectRecord room = fixture_project("project-room", "Checkout", "computer_use",
                                                  std::string("Checkout"), "computer_use");
    // An empty agent name sits beside a real one.
    room.agents = {"claude", ""};
    ASSERT_TRUE(s.put_project(room).has_value());
  }
  {
    records::ProjectRecord ws = fixture_project("project-ws", "This computer", "workspace",
                                                std::string(kWatchRoot), std::string("local"));
    ws.last_sync_at = ago(120);
    ASSERT_TRUE(s.put_project(ws).has_value());
  }
  {
    // The GitHub project, observed: classified files and data surfaces.
    auto gh = s.get_project("project-gh").value().value();
    gh.agents = {"cursor"};
    gh.last_sync_at = ago(600, 250'000'000);
    gh.observing = true;
    gh.classified_files = 12;
    gh.class_counts = {
        {"business_logic", 5}, {"docs_write", 4}, {"iam_change", 2}, {"secret_change", 1}};
    gh.data_surface_counts = {{"pii", 3}};
    gh.classified_at = ago(3000);
    gh.skill_id = "repo:acme/app";
    ASSERT_TRUE(s.put_project(gh).has_value());
  }

  FixtureAttempt observe{.id = "attempt-observe", .received_at = ago(3600)};
  observe.action_class = ActionClass::kSecretChange;
  observe.payload = marked_payload("project-gh", "config/.env", "observe");
  observe.advisory = DecisionStatus::kBlock;
  put(observe, true);

  FixtureAttempt approved{.id = "attempt-approved", .received_at = ago(7200)};
  approved.payload = marked_payload("project-gh", "docs/intro.md", "approved");
  approved.status = DecisionStatus::kReviewRequired;
  approved.mode = GatewayMode::kEnforce;
  approved.lane_state = AuthorityState::kActWithApproval;
  {
    records::ReceiptChain chain = put(approved, true);
    // After put, head equals this chain's own digest, so the review receipt links to the attempt
    // receipt. The execution below then links to the review.
    chain.previous_receipt_digest = head;
    // Reviewed 7110.5 seconds before kNow, 90.5 seconds after arrival. The execution follows 95
    // seconds after arrival.
    chain = with_review(rt, chain, true, ago(7200 - 90, 500'000'000));
    head = chain.receipt_digest;
    ASSERT_TRUE(s.put_receipt(chain).has_value());
    chain.previous_receipt_digest = head;
    chain = with_execution(rt, chain, ago(7200 - 95));
    head = chain.receipt_digest;
    ASSERT_TRUE(s.put_receipt(chain).has_value());
  }

  FixtureAttempt rejected{.id = "attempt-rejected", .received_at = ago(5400)};
  rejected.action_class = ActionClass::kComputerInteract;
  rejected.tool_id = "computer_click";
  rejected.repo = std::string("Checkout");
  rejected.resource_scope = "repo:Checkout";
  rejected.payload = marked_payload("project-room", "", "rejected");
  rejected.status = DecisionStatus::kReviewRequired;
  rejected.mode = GatewayMode::kEnforce;
  rejected.lane_state = AuthorityState::kSupervised;
  {
    records::ReceiptChain chain = put(rejected, true);
    // Unlike the approved attempt, neither the link nor head moves here. The rejection receipt
    // keeps the attempt receipt's predecessor, and head stays at the attempt receipt.
    chain = with_review(rt, chain, false, ago(5400 - 30));
    ASSERT_TRUE(s.put_receipt(chain).has_value());
  }

  FixtureAttempt held{.id = "attempt-held", .received_at = ago(1800)};
  held.payload = marked_payload("project-gh", "docs/guide.md", "held");
  held.status = DecisionStatus::kReviewRequired;
  held.mode = GatewayMode::kEnforce;
  held.lane_state = AuthorityState::kActWithApproval;
  // Held with its first, unreviewed chain, so it is pending.
  hold(held, put(held, true));

  FixtureAttempt orphan{.id = "attempt-orphan", .received_at = ago(600)};
  orphan.action_class = ActionClass::kDeploy;
  orphan.payload = marked_payload("project-gh", "deploy.sh", "orphan");
  orphan.status = DecisionStatus::kBlock;
  orphan.mode = GatewayMode::kEnforce;
  // No envelope is stored, so this decision has no envelope behind it.
  put(orphan, false);

  FixtureAttempt watch{.id = "attempt-watch", .received_at = ago(300, 125'000'000)};
  watch.action_class = ActionClass::kApplyPatchToBranch;
  watch.tool_id = "workspace-watch";
  watch.repo = std::nullopt;
  watch.resource_scope = "workspace:/work/acme";
  // Built without marked_payload: it has paths and a payment_card data surface, and the marker
  // sits in diff.
  watch.payload = Json{{"paths", Json::array({"src/billing.py"})},
                       {"data_surfaces", Json::array({"payment_card"})},
                       {"diff", std::string(kPayloadMarker) + "-watch"}};
  watch.advisory = DecisionStatus::kReviewRequired;
  put(watch, true);

  // Three days old, outside the 24-hour window; its explanation is set below.
  FixtureAttempt old{.id = "attempt-old", .received_at = ago(3 * 86400)};
  old.payload = marked_payload("project-gh", "docs/old.md", "old");
  old.mode = GatewayMode::kEnforce;
  old.lane_state = AuthorityState::kBoundedAutonomous;
  put(old, true);

  // Held two days ago, so it is pending but outside the 24-hour window.
  FixtureAttempt old_held{.id = "attempt-old-held", .received_at = ago(2 * 86400)};
  old_held.action_class = ActionClass::kIamChange;
  old_held.payload = marked_payload("project-gh", "iam/policy.json", "old-held");
  old_held.status = DecisionStatus::kReviewRequired;
  old_held.mode = GatewayMode::kEnforce;
  hold(old_held, put(old_held, true));
  // head is non-null here because every put above set it.
  ASSERT_TRUE(s.set_meta(store::meta::kChainHead, *head).has_value());

  // The skill ids are the ones fixture_decision derives, so each lane matches the decisions of its
  // repo or workspace.
  for (const records::SkillLane& lane : {
           fixture_lane("repo:acme/app", ActionClass::kDocsWrite,
                        AuthorityState::kBoundedAutonomous, 12, 0, 0),
           fixture_lane("repo:acme/app", ActionClass::kSecretChange,
                        AuthorityState::kActWithApproval, 0, 0, 1),
           fixture_lane("repo:acme/app", ActionClass::kIamChange, AuthorityState::kObserve, 0, 0,
                        0),
           fixture_lane("repo:Checkout", ActionClass::kComputerInteract,
                        AuthorityState::kSupervised, 0, 0, 1),
           fixture_lane("workspace:/work/acme", ActionClass::kApplyPatchToBranch,
                        AuthorityState::kObserve, 0, 0, 0),
       }) {
    ASSERT_TRUE(s.put_lane(lane).has_value());
  }

  records::AutonomyTransition transition;
  transition.schema = "zolt.transition/v1";
  transition.transition_id = "tr-fixture-1";
  transition.skill_ref = records::SkillRef{"repo:acme/app", "0.1.0"};
  transition.action_class = "docs_write";
  transition.from_state = AuthorityState::kActWithApproval;
  transition.to_state = AuthorityState::kBoundedAutonomous;
  transition.evidence = {{"trigger", "human_authorized_promotion"}, {"clean_approvals", 12}};
  transition.authorization = {{"authorized", true}, {"authorizer_id", "lead@acme"}};
  transition.scope = {{"effect", "single_action_class"}};
  transition.status = "active";
  // Four days old, so it falls outside the 24-hour range.
  transition.occurred_at = ago(86400 * 4);
  transition.integrity = {{"transition_digest", "sha256:fixture-transition"}};
  ASSERT_TRUE(s.put_transition(transition).has_value());

  namespace meta = store::meta;
  // Per-project and per-attempt keys come from meta::key. Protected classes are stored as JSON
  // array text. One heartbeat names project-gh and the other has a null project.
  const std::vector<std::pair<std::string, std::string>> metas = {
      {meta::key(meta::kMode, "project-gh"), "enforce"},
      {meta::key(meta::kModeOperator, "project-gh"), "ops@acme"},
      {meta::key(meta::kProtectedClasses, "project-gh"), R"(["secret_change"])"},
      {meta::key(meta::kExplanation, "attempt-approved"), "Updates the docs intro page."},
      {meta::key(meta::kExplanation, "attempt-old"), "Edits an old doc."},
      {std::string(meta::kCanaryLast), R"({"canary":{"canary_id":"c-1"},"schema":"x"})"},
      {meta::key(meta::kConnectorHeartbeat, "cursor_hook"),
       R"({"agent_id":"cursor-agent","connector":"cursor_hook","project_id":"project-gh"})"},
      {meta::key(meta::kConnectorHeartbeat, "claude_hook"),
       R"({"agent_id":"claude","connector":"claude_hook","project_id":null})"},
      {std::string(meta::kGithubLogin), "octocat"},
  };
  for (const auto& [key, value] : metas) ASSERT_TRUE(s.set_meta(key, value).has_value());
}

}  // namespace quor::control_plane::testing
