/*
 * Drives Runtime::evaluate_attempt and the calls that follow it (approve, reject,
 * record_execution, authorize_lane) against a real store, checking the decision returned, the
 * receipt chain, escrow and lane rows it leaves. The Evaluate cases run once per backend through
 * the shared fixture's rt(), db() and head(); the two suites after them use SQLite alone, one
 * injecting a write failure mid-evaluation and one planting unreadable rows, to show an evaluation
 * either stores all of its rows or none.
 */
#include <gtest/gtest.h>

#include "records/digest.h"
#include "runtime/runtime_testing.h"
#include "skill/lanes.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::runtime::testing {
namespace {

using canonical::Json;
using records::ActionClass;
using records::AuthorityState;
using records::DecisionStatus;
using records::GatewayMode;

// Adds nothing to RuntimeOnBackend; it exists so the TEST_P cases below get their own suite name
// for the instantiation over both backends.
class Evaluate : public RuntimeOnBackend {};

TEST_P(Evaluate, ModeProtectionAndPolicyGiveTheDisposition) {
  // held means a review URL is returned and an escrow row exists; binds is that row's
  // binds_execution; expires means the policy decision carries an expiry. For example, the
  // observed patch is allowed with advisory ReviewRequired: held, but not binding.
  const struct {
    const char* name;
    ActionClass action_class;
    bool enforce;
    bool protect;
    DecisionStatus status;
    std::optional<DecisionStatus> advisory;
    bool held;
    bool binds;
    bool expires;
  } kCases[] = {
      {"enforced patch is held", ActionClass::kApplyPatchToBranch, true, false,
       DecisionStatus::kReviewRequired, std::nullopt, true, true, true},
      {"observed patch is advised", ActionClass::kApplyPatchToBranch, false, false,
       DecisionStatus::kAllow, DecisionStatus::kReviewRequired, true, false, true},
      {"enforced read passes", ActionClass::kReadFiles, true, false, DecisionStatus::kAllow,
       std::nullopt, false, false, false},
      {"enforced secret is refused outright", ActionClass::kSecretChange, true, false,
       DecisionStatus::kBlock, std::nullopt, false, false, false},
      {"observed secret is held, not binding", ActionClass::kSecretChange, false, false,
       DecisionStatus::kAllow, DecisionStatus::kBlock, true, false, false},
      {"protected class is enforced while observing", ActionClass::kApplyPatchToBranch, false, true,
       DecisionStatus::kReviewRequired, std::nullopt, true, true, true},
      {"protected blocked class is refused while observing", ActionClass::kDeploy, false, true,
       DecisionStatus::kBlock, std::nullopt, false, false, false},
      // An agent's own hook and connector settings: held under enforcement, since an agent
      // could otherwise switch off what reports it; observing them is unchanged.
      {"enforced connector settings are held", ActionClass::kConnectorConfig, true, false,
       DecisionStatus::kReviewRequired, std::nullopt, true, true, true},
      {"protected connector settings are held while observing", ActionClass::kConnectorConfig,
       false, true, DecisionStatus::kReviewRequired, std::nullopt, true, true, true},
      {"observed connector settings pass", ActionClass::kConnectorConfig, false, false,
       DecisionStatus::kAllow, DecisionStatus::kAllow, false, false, false},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own repo, suffixed with the case index, so mode and protection set for
    // one case never reach the next.
    const std::string repo = "acme/app" + std::to_string(n);
    // The index is read before it is incremented, so repos and ids run in step: index 0 pairs with
    // attempt-0.
    const std::string id = "attempt-" + std::to_string(n++);
    // A repo whose mode was never set is observed, as the mode check below expects.
    if (c.enforce) {
      ASSERT_TRUE(rt().set_mode(repo, GatewayMode::kEnforce, "ops").has_value());
    }
    // Protection is stored by the class's name for this repo only.
    if (c.protect) {
      ASSERT_TRUE(
          rt().set_protected_classes(repo, {std::string(c.action_class.name())}).has_value());
    }
    auto d =
        rt().evaluate_attempt(make_envelope(id, c.action_class, path_payload("src/a.py"), repo));
    ASSERT_TRUE(d.has_value()) << d.error().to_string();
    EXPECT_EQ(d->status, c.status);
    EXPECT_EQ(d->advisory, c.advisory);
    EXPECT_EQ(d->mode, c.enforce ? GatewayMode::kEnforce : GatewayMode::kObserve);
    // The skill id is the repo prefixed with "repo:".
    EXPECT_EQ(d->skill_id, "repo:" + repo);
    // Every case sees a fresh lane, so the autonomy state is observe whatever the class.
    EXPECT_EQ(d->autonomy_state, AuthorityState::kObserve);
    EXPECT_EQ(d->review_url.has_value(), c.held);
    EXPECT_EQ(d->receipt.policy_decision.status, c.status);
    EXPECT_EQ(d->receipt.policy_decision.expires_at.has_value(), c.expires);
    // The expiry is 1800 seconds after the attempt was received: received at 1000, it expires at
    // 2800.
    if (c.expires) {
      EXPECT_EQ(d->receipt.policy_decision.expires_at->seconds,
                d->receipt.attempt.received_at.seconds + 1800);
    }
    // A held attempt stays in escrow; passed or refused ones leave no escrow row.
    auto held = rt().escrow(id);
    EXPECT_EQ(held.has_value(), c.held);
    if (held) {
      EXPECT_EQ(held->binds_execution, c.binds);
      // The review URL ends with the attempt id.
      EXPECT_EQ(held->review_url, "https://console.zoltware.dev/reviews/" + id);
    }
    // Every evaluation stores its envelope, decision and receipt, held or not.
    EXPECT_TRUE(rt().envelope(id).has_value());
    // get_json returns a result wrapping an optional; value() then has_value() asks that the read
    // succeeded and the row exists.
    EXPECT_TRUE(rt().store().get_json(store::Table::kDecisions, id).value().has_value());
    EXPECT_TRUE(rt().store()
                    .get_json(store::Table::kReceipts, d->receipt.receipt_digest)
                    .value()
                    .has_value());
    // Every evaluation, allowed and refused ones included, becomes the new chain head.
    EXPECT_EQ(head(), d->receipt.receipt_digest);
  }
}

TEST_P(Evaluate, AttemptReceiptMetadata) {
  Json payload = Json::object();
  payload["path"] = "b.py";
  payload["paths"] = Json::array({"a.py", "b.py"});
  // The payload gives both a single path and a list that contains it again.
  payload["data_surfaces"] = "phi";  // a text is copied, and does not count as surfaces
  auto d =
      rt().evaluate_attempt(make_envelope("attempt-m", ActionClass::kApplyPatchToBranch, payload));
  ASSERT_TRUE(d.has_value()) << d.error().to_string();
  const Json& m = d->receipt.attempt.metadata;
  // The canonical compact form sorts keys, and the metadata's paths are just a.py and b.py, with
  // no extra entry for the lone path. payload_bytes is the length of the payload's compact JSON,
  // computed here the same way. Branch and repo come from make_envelope's defaults.
  EXPECT_EQ(canonical::to_compact_json(m),
            R"({"action_class":"apply_patch_to_branch","branch":"main","data_surfaces":"phi",)"
            R"("paths":["a.py","b.py"],"payload_bytes":)" +
                std::to_string(canonical::to_compact_json(payload).size()) +
                R"(,"repo":"acme/app"})");
  EXPECT_EQ(d->receipt.attempt.schema, "zolt.attempt_receipt.v1");
  EXPECT_EQ(d->receipt.policy_decision.decision_id, "decision-attempt-m");
  // The first receipt in a fresh store has nothing to link back to.
  EXPECT_FALSE(d->receipt.previous_receipt_digest.has_value());
}

TEST_P(Evaluate, BoundedLanesAndDataSurfaces) {
  auto lane = new_skill_lane("repo:acme/app", ActionClass::kShellExec);
  // Stored lane state, rather than anything in the envelope, decides a bounded lane's outcome
  // here.
  lane.state = AuthorityState::kBoundedAutonomous;
  ASSERT_TRUE(rt().store().put_lane(lane).has_value());
  ASSERT_TRUE(rt().set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());

  Json plain = Json::object({{"command", "ls"}});
  Json regulated = Json::object({{"command", "ls"}, {"data_surfaces", Json::array({"phi"})}});
  Json empty_list = Json::object({{"command", "ls"}, {"data_surfaces", Json::array()}});
  // A bounded-autonomous lane under enforcement lets a plain command through.
  EXPECT_EQ(rt().evaluate_attempt(make_envelope("a1", ActionClass::kShellExec, plain))->status,
            DecisionStatus::kAllow);
  // Non-empty data surfaces pull the same lane back to review.
  EXPECT_EQ(rt().evaluate_attempt(make_envelope("a2", ActionClass::kShellExec, regulated))->status,
            DecisionStatus::kReviewRequired);
  // An empty surfaces list counts as none, so the attempt is allowed as if the key were absent.
  EXPECT_EQ(rt().evaluate_attempt(make_envelope("a3", ActionClass::kShellExec, empty_list))->status,
            DecisionStatus::kAllow);

  // Revoking the lane turns the same plain command into a block.
  lane.state = AuthorityState::kRevoked;
  ASSERT_TRUE(rt().store().put_lane(lane).has_value());
  EXPECT_EQ(rt().evaluate_attempt(make_envelope("a4", ActionClass::kShellExec, plain))->status,
            DecisionStatus::kBlock);

  // An empty repo takes the resource scope as skill id.
  auto e = make_envelope("a5", ActionClass::kReadFiles, plain, std::string(""));
  // With the repo empty, the skill id is taken from this scope rather than built from the repo.
  e.resource_scope = "repo:unknown";
  EXPECT_EQ(rt().evaluate_attempt(e)->skill_id, "repo:unknown");
}

TEST_P(Evaluate, ChainHeadMovesOnEvaluationApprovalAndExecutionOnly) {
  ASSERT_TRUE(rt().set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  const auto patch = [&](const std::string& id) {
    return make_envelope(id, ActionClass::kApplyPatchToBranch, path_payload("src/" + id + ".py"));
  };
  auto a = rt().evaluate_attempt(patch("A"));
  auto b = rt().evaluate_attempt(patch("B"));
  ASSERT_TRUE(a && b);
  // A starts the chain; B links back to A.
  EXPECT_FALSE(a->receipt.previous_receipt_digest.has_value());
  EXPECT_EQ(b->receipt.previous_receipt_digest, a->receipt.receipt_digest);

  // Rejecting A writes a receipt but leaves the head on B.
  auto rejected = rt().reject("A", "rev", "no");
  ASSERT_TRUE(rejected.has_value()) << rejected.error().to_string();
  EXPECT_EQ(head(), b->receipt.receipt_digest);
  // The rejection receipt carries A's own back-link (none), not the head's.
  EXPECT_EQ(rejected->previous_receipt_digest, a->receipt.previous_receipt_digest);

  auto b_approved = rt().approve("B", "rev", "ok", patch("B"));
  ASSERT_TRUE(b_approved.has_value()) << b_approved.error().to_string();
  // Approval of B does move the head to its new receipt.
  EXPECT_EQ(head(), b_approved->receipt_digest);
  // Yet that receipt links to A, which is B's own back-link, not to B, the head at the time.
  EXPECT_EQ(b_approved->previous_receipt_digest, a->receipt.receipt_digest);
  auto c = rt().evaluate_attempt(patch("C"));
  ASSERT_TRUE(c.has_value());
  // A later evaluation links to whatever the head is now, here the approval.
  EXPECT_EQ(c->receipt.previous_receipt_digest, b_approved->receipt_digest);

  auto executed =
      rt().record_execution("B", "quor-github-app", patch("B"), Json::object({{"sha", "abc"}}));
  ASSERT_TRUE(executed.has_value()) << executed.error().to_string();
  EXPECT_EQ(head(), executed->receipt_digest);
  // The execution receipt's payload digest is the one B was held under.
  EXPECT_EQ(executed->execution->payload_digest, b->receipt.attempt.payload_digest);
  // Recording the execution releases B from escrow.
  EXPECT_FALSE(rt().escrow("B").has_value());
}

TEST_P(Evaluate, StoredSealsRecomputeAndTamperingIsCaught) {
  ASSERT_TRUE(rt().set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  auto env = make_envelope("S", ActionClass::kApplyPatchToBranch, path_payload("a.py"));
  ASSERT_TRUE(rt().evaluate_attempt(env).has_value());
  ASSERT_TRUE(rt().approve("S", "rev", "", env).has_value());
  const auto receipts = records_of(rt().list_receipts());
  ASSERT_EQ(receipts.size(), 2u);
  for (const auto& stored : receipts) {
    // The digest is computed over the receipt with its own digest and signature emptied, so both
    // are cleared before recomputing.
    auto unsealed = stored.clone();
    unsealed.receipt_digest.clear();
    unsealed.signature.reset();
    EXPECT_EQ(records::digest_receipt_chain(unsealed).value(), stored.receipt_digest);
    // The signature is HMAC-SHA256 of the digest text under the configured secret, written as
    // "hmac:" followed by lowercase hex.
    const auto mac = util::hmac_sha256(rt().config().hmac_secret, stored.receipt_digest);
    EXPECT_EQ(stored.signature->value, "hmac:" + util::hex_lower(util::digest_bytes(mac)));
    EXPECT_EQ(stored.signature->key_id, "upe-jjvtu-viip");
  }

  // One changed byte in a stored receipt: its seal no longer recomputes.
  db().raw_execute(
      "UPDATE receipts SET json = replace(json, '\"approved\":true', "
      "'\"approved\":fals0') WHERE json LIKE '%approved%'");
  // This swap keeps every row readable JSON but changes its content, so the readable receipts
  // still load while their digests no longer match.
  db().raw_execute("UPDATE receipts SET json = replace(json, 'a.py', 'b.py')");
  auto listed = rt().list_receipts();
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->unreadable.size(), 1u);  // the row whose JSON no longer reads is named
  ASSERT_FALSE(listed->records.empty());     // and the others still read
  // Every receipt that still reads now fails to recompute its stored digest.
  for (const auto& stored : listed->records) {
    auto unsealed = stored.clone();
    unsealed.receipt_digest.clear();
    unsealed.signature.reset();
    EXPECT_NE(records::digest_receipt_chain(unsealed).value(), stored.receipt_digest);
  }
  // One changed byte in the encrypted envelope row: the read fails instead of returning it.
  const auto rows = db().raw_query("SELECT json FROM envelopes WHERE attempt_id = 'S'");
  ASSERT_EQ(rows.size(), 1u);
  std::string flipped = rows[0];
  // Flips the third character from the end between 'A' and 'B'; any other character becomes 'A',
  // so the stored text always changes.
  flipped[flipped.size() - 3] = flipped[flipped.size() - 3] == 'A' ? 'B' : 'A';
  db().raw_execute("UPDATE envelopes SET json = '" + flipped + "' WHERE attempt_id = 'S'");
  // The tampered envelope row is not returned; the read fails instead.
  EXPECT_FALSE(rt().envelope("S").has_value());
}

TEST_P(Evaluate, ReviewsMoveTheLane) {
  ASSERT_TRUE(rt().set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  RuntimeConfig config = RuntimeConfig::default_config();
  // With a threshold of 2, the second clean approval below makes the lane eligible for promotion.
  config.promotion_threshold = 2;
  open_runtime(config);
  const auto patch = [&](const std::string& id, const std::string& content = "x") {
    return make_envelope(id, ActionClass::kApplyPatchToBranch, path_payload("a.py", content));
  };
  const auto lane_now = [&] {
    return rt().store().get_lane("repo:acme/app", "apply_patch_to_branch").value().value();
  };
  // Four attempts are held, one for each review path below.
  for (const char* id : {"r1", "r2", "r3", "r4"}) ASSERT_TRUE(rt().evaluate_attempt(patch(id)));

  // A changed payload: refused, held digest first, the lane counts a mismatch, nothing else.
  const std::string held_digest = rt().escrow("r1")->receipt.attempt.payload_digest;
  // Content "y" instead of "x" gives a different payload digest from the one held.
  auto mismatch = rt().approve("r1", "rev", "ok", patch("r1", "y"));
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().kind(), RuntimeError::Kind::kPayloadDigestMismatch);
  // The error's text is the digest held in escrow, not the one offered.
  EXPECT_EQ(mismatch.error().text(), held_digest);
  EXPECT_EQ(lane_now().mismatches, 1u);
  // The refused approval records no review on the held receipt.
  EXPECT_EQ(rt().escrow("r1")->receipt.review, std::nullopt);
  // Nor does it write a receipt: the count stays at the four evaluations.
  EXPECT_EQ(records_of(rt().list_receipts()).size(), 4u);

  ASSERT_TRUE(rt().approve("r1", "rev", "ok", patch("r1")));
  // The first clean approval moves the lane to act-with-approval and writes one transition naming
  // its trigger.
  EXPECT_EQ(lane_now().state, AuthorityState::kActWithApproval);
  EXPECT_EQ(lane_now().clean_approvals, 1u);
  EXPECT_FALSE(lane_now().promotion_eligible);
  ASSERT_EQ(records_of(rt().list_transitions()).size(), 1u);
  EXPECT_EQ(records_of(rt().list_transitions())[0].evidence.at("trigger"),
            "clean_exact_payload_approval");

  ASSERT_TRUE(rt().approve("r2", "rev", "ok", patch("r2")));
  EXPECT_EQ(lane_now().clean_approvals, 2u);
  // The second reaches the threshold of 2; the state does not change, so no transition is written.
  EXPECT_TRUE(lane_now().promotion_eligible);
  EXPECT_EQ(records_of(rt().list_transitions()).size(), 1u);  // no second transition

  // A rejection drops the lane to supervised, zeroes clean approvals, counts the reject, clears
  // eligibility and writes the second transition.
  ASSERT_TRUE(rt().reject("r3", "rev", "no"));
  EXPECT_EQ(lane_now().state, AuthorityState::kSupervised);
  EXPECT_EQ(lane_now().clean_approvals, 0u);
  EXPECT_EQ(lane_now().rejects, 1u);
  EXPECT_FALSE(lane_now().promotion_eligible);
  EXPECT_EQ(records_of(rt().list_transitions()).size(), 2u);

  // Execution needs an approval; after a rejection the attempt is gone.
  auto unapproved = rt().record_execution("r4", "quor-github-app", patch("r4"), std::nullopt);
  // r4 was never approved, so execution is refused and the attempt stays in escrow.
  EXPECT_EQ(unapproved.error().kind(), RuntimeError::Kind::kNotApproved);
  EXPECT_TRUE(rt().escrow("r4").has_value());
  // r3 was rejected, which removed it from escrow.
  EXPECT_EQ(rt().record_execution("r3", "x", patch("r3"), std::nullopt).error().to_string(),
            "attempt r3 is not in escrow");
}

TEST_P(Evaluate, NonBindingExecutionReturnsTheStoredChain) {
  auto env = make_envelope("n1", ActionClass::kApplyPatchToBranch, path_payload("a.py"));
  // Mode was never set, so the repo is observed and the patch is held without binding execution.
  auto d = rt().evaluate_attempt(env);  // observe: held, not binding
  ASSERT_TRUE(d.has_value());
  // For a non-binding hold, record_execution writes nothing new and hands back the stored receipt,
  // as the byte comparison shows.
  auto chain = rt().record_execution("n1", "quor-observe", env, std::nullopt);
  ASSERT_TRUE(chain.has_value());
  std::string a, b;
  chain->write_json(a);
  d->receipt.write_json(b);
  EXPECT_EQ(a, b);
  EXPECT_FALSE(rt().escrow("n1").has_value());
  // The head stays on the evaluation's receipt.
  EXPECT_EQ(head(), d->receipt.receipt_digest);
}

TEST_P(Evaluate, MismatchDemotesABoundedLane) {
  auto lane = new_skill_lane("repo:acme/app", ActionClass::kShellExec);
  lane.state = AuthorityState::kBoundedAutonomous;
  // Twelve clean approvals are wiped by a single mismatch.
  lane.clean_approvals = 12;
  ASSERT_TRUE(rt().store().put_lane(lane).has_value());
  ASSERT_TRUE(rt().record_payload_mismatch(
      make_envelope("x", ActionClass::kShellExec, Json::object({{"command", "ls"}}))));
  auto after = rt().store().get_lane("repo:acme/app", "shell_exec").value().value();
  // A mismatch drops a bounded lane one step, to act-with-approval, and counts the mismatch.
  EXPECT_EQ(after.state, AuthorityState::kActWithApproval);
  EXPECT_EQ(after.clean_approvals, 0u);
  EXPECT_EQ(after.mismatches, 1u);
  const auto transitions = records_of(rt().list_transitions());
  ASSERT_EQ(transitions.size(), 1u);
  // The demotion's transition records no authorization and, as there is no receipt behind it, no
  // receipt digest in its evidence.
  EXPECT_EQ(canonical::to_compact_json(canonical::Json(transitions[0].authorization)),
            R"({"authorized":false})");
  EXPECT_FALSE(transitions[0].evidence.contains("receipt_digest"));
}

TEST_P(Evaluate, PromotionGatesInOrder) {
  // Writes a lane for the repo's skill id with the given count and state, replacing any earlier
  // one for that class.
  const auto put = [&](ActionClass cls, uint32_t clean, AuthorityState state) {
    auto lane = new_skill_lane("repo:acme/app", cls);
    lane.clean_approvals = clean;
    lane.state = state;
    ASSERT_TRUE(rt().store().put_lane(lane).has_value());
  };
  // Fifty approvals still do not lift deploy: the class bar comes before any count.
  put(ActionClass::kDeploy, 50, AuthorityState::kActWithApproval);
  // The count is checked before the revoked state: 9 of 10 gives the count refusal.
  put(ActionClass::kShellExec, 9, AuthorityState::kRevoked);
  // With the count met at 10, the revoked state gives its own refusal.
  put(ActionClass::kTestWrite, 10, AuthorityState::kRevoked);
  const struct {
    const char* action_class;
    const char* refusal;
  } kRefusals[] = {
      {"deploy", "this class cannot be authorized for autonomous writes; keep Protect on"},
      {"shell_exec", "need 10 clean exact-payload approvals; have 9"},
      {"test_write", "revoked lanes cannot self-heal"},
      {"docs_write", "no lane repo:acme/app docs_write"},
  };
  // The docs_write row has no lane at all and gets its own refusal naming the missing lane.
  for (const auto& r : kRefusals) {
    auto result = rt().authorize_lane("repo:acme/app", r.action_class, "boss", "trust");
    ASSERT_FALSE(result.has_value()) << r.action_class;
    EXPECT_EQ(result.error().to_string(), r.refusal);
  }

  // Ten approvals in a supervised lane passes every gate.
  put(ActionClass::kShellExec, 10, AuthorityState::kSupervised);
  auto promoted = rt().authorize_lane("repo:acme/app", "shell_exec", "boss", "trust");
  ASSERT_TRUE(promoted.has_value()) << promoted.error().to_string();
  EXPECT_EQ(promoted->state, AuthorityState::kBoundedAutonomous);
  const auto transitions = records_of(rt().list_transitions());
  // Only the promotion wrote a transition; the four refusals wrote none.
  ASSERT_EQ(transitions.size(), 1u);
  EXPECT_EQ(canonical::to_compact_json(canonical::Json(transitions[0].authorization)),
            R"({"authorized":true,"authorizer_id":"boss","reason":"trust"})");
  EXPECT_EQ(transitions[0].from_state, AuthorityState::kSupervised);

  // A stored envelope of this lane with data surfaces blocks promotion; another class does not.
  put(ActionClass::kTestWrite, 10, AuthorityState::kActWithApproval);
  Json regulated = Json::object({{"path", "t.py"}, {"data_surfaces", Json::array({"phi"})}});
  // Surfaces on an envelope of another class do not count against test_write.
  ASSERT_TRUE(rt().evaluate_attempt(make_envelope("d1", ActionClass::kDocsWrite, regulated)));
  EXPECT_TRUE(rt().authorize_lane("repo:acme/app", "test_write", "boss", "").has_value());
  // The authorization before promoted the lane, so it is reset for the second check.
  put(ActionClass::kTestWrite, 10, AuthorityState::kActWithApproval);
  // A test_write envelope with data surfaces, once stored, blocks promotion of its lane.
  ASSERT_TRUE(rt().evaluate_attempt(make_envelope("d2", ActionClass::kTestWrite, regulated)));
  EXPECT_EQ(rt().authorize_lane("repo:acme/app", "test_write", "boss", "").error().to_string(),
            "regulated-data lanes never auto-graduate; keep this lane under human review");
}

// A file that goes by names of different classes is decided as the class of the strictest
// decision the room gives them, among equal ones the higher-ranked; the lanes of the classes not
// chosen are read, never written.
TEST_P(Evaluate, AChoiceOfClassesIsDecidedByTheStrictest) {
  auto config = RuntimeConfig::default_config();
  // A threshold of 0 lets the plain-change lane be authorized with no prior approvals.
  config.promotion_threshold = 0;  // a lane may be authorized at once
  open_runtime(config);
  ASSERT_TRUE(rt().set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  // Protecting connector_config under enforcement makes that class held.
  ASSERT_TRUE(rt().set_protected_classes("acme/app", {"connector_config"}).has_value());
  // The lane exists once a plain change was decided.
  ASSERT_TRUE(rt().evaluate_attempt(
      make_envelope("seed", ActionClass::kApplyPatchToBranch, path_payload("notes.txt"))));
  // After this the plain change alone would be allowed, so the first case allows it.
  auto authorized = rt().authorize_lane("repo:acme/app", "apply_patch_to_branch", "ops", "trusted");
  ASSERT_TRUE(authorized.has_value()) << authorized.error().to_string();
  const struct {
    const char* name;
    ActionClass envelope_class;
    // The choice names classes the file could be; the rows pair a held class with an allowed one,
    // two held ones, and a blocked one with a held one.
    govern::ClassChoice choice;
    ActionClass decided_as;
    DecisionStatus status;
  } kCases[] = {
      {"no choice",
       ActionClass::kApplyPatchToBranch,
       {},
       ActionClass::kApplyPatchToBranch,
       DecisionStatus::kAllow},
      {"held settings over an authorized plain change",
       ActionClass::kApplyPatchToBranch,
       {{{ActionClass::kConnectorConfig, ActionClass::kApplyPatchToBranch}}},
       ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired},
      {"both held: the higher rank",
       ActionClass::kDocsWrite,
       {{{ActionClass::kConnectorConfig, ActionClass::kDocsWrite}}},
       ActionClass::kDocsWrite,
       DecisionStatus::kReviewRequired},
      {"a blocked name over a held one",
       ActionClass::kModifyGithubActions,
       {{{ActionClass::kSecretChange, ActionClass::kModifyGithubActions}}},
       ActionClass::kSecretChange,
       DecisionStatus::kBlock},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string id = "choice-" + std::to_string(n++);
    auto prepared = rt().prepare_attempt(
        make_envelope(id, c.envelope_class, path_payload("conf/settings.json")), c.choice);
    ASSERT_TRUE(prepared.has_value());
    // Starts at a class no case expects, so the check below shows evaluate_prepared really wrote
    // it.
    ActionClass decided_as = ActionClass::kReadFiles;
    auto decision = rt().evaluate_prepared(*prepared, &decided_as);
    ASSERT_TRUE(decision.has_value()) << decision.error().to_string();
    EXPECT_EQ(decided_as, c.decided_as);
    EXPECT_EQ(decision->status, c.status);
    // The receipt names the class it was decided as, not the envelope's original class.
    EXPECT_EQ(decision->receipt.attempt.metadata.at("action_class"), c.decided_as.name());
    auto stored = rt().envelope(id);
    ASSERT_TRUE(stored.has_value());
    // The stored envelope is rewritten to the decided class.
    EXPECT_EQ(stored->action_class, c.decided_as);
    // The receipt's digest is the stored envelope's, as decided.
    auto digest = records::digest_payload(records::ExactPayload::from_envelope(*stored));
    ASSERT_TRUE(digest.has_value());
    // Its digest is computed from that stored, rewritten envelope.
    EXPECT_EQ(decision->receipt.attempt.payload_digest, *digest);
  }
  // modify_github_actions was offered only beside secret_change, which was chosen, so no lane was
  // written for it.
  auto lane = rt().store().get_lane("repo:acme/app", "modify_github_actions");
  ASSERT_TRUE(lane.has_value());
  EXPECT_FALSE(lane->has_value()) << "no lane written for a class never chosen";
}

// Runs every Evaluate case on both backends, each named by its backend.
INSTANTIATE_TEST_SUITE_P(Backends, Evaluate,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

// A failure between two writes of one evaluation leaves none of its rows.
TEST(EvaluateAtomicity, AFailedWriteRollsBackTheWholeEvaluation) {
  store::testing::TestDatabase db(BackendKind::kSqlite);
  auto store = db.open();
  ASSERT_TRUE(store.has_value());
  Runtime rt(default_policy(), RuntimeConfig::default_config(), std::move(*store));
  ASSERT_TRUE(rt.set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  ASSERT_TRUE(
      rt.evaluate_attempt(make_envelope("first", ActionClass::kReadFiles, path_payload("a.py"))));
  // The chain head after the first evaluation, to compare once the second one fails.
  const auto head_before = rt.store().get_meta("previous_receipt_digest").value();

  // Makes any insert into receipts abort; the other rows are written earlier in the same
  // evaluation.
  db.raw_execute(
      "CREATE TRIGGER refuse_receipts BEFORE INSERT ON receipts "
      "BEGIN SELECT RAISE(ABORT, 'injected failure'); END");
  // Under enforcement this patch would be held, writing an envelope, a decision, an escrow row and
  // a lane.
  auto failed = rt.evaluate_attempt(
      make_envelope("second", ActionClass::kApplyPatchToBranch, path_payload("b.py")));
  ASSERT_FALSE(failed.has_value());
  // The trigger's message comes back in the error text.
  EXPECT_NE(failed.error().to_string().find("injected failure"), std::string::npos);

  // The head is still the first evaluation's receipt.
  EXPECT_EQ(rt.store().get_meta("previous_receipt_digest").value(), head_before);
  for (const char* table : {"envelopes", "decisions", "escrow"}) {
    EXPECT_TRUE(db.raw_query(std::string("SELECT attempt_id FROM ") + table +
                             " WHERE attempt_id = 'second'")
                    .empty())
        << table;
  }
  // The lane this patch would have created is rolled back too; the read_files lane from the first
  // evaluation is left out by the filter.
  EXPECT_TRUE(
      db.raw_query("SELECT skill_id FROM lanes WHERE action_class = 'apply_patch_to_branch'")
          .empty());
}

}  // namespace
}  // namespace quor::runtime::testing

namespace quor::runtime::testing {
namespace {

// Each read of the decision path fails in turn (SQLite keeps a value that is not text where a
// text belongs, so exactly that read fails): the evaluation answers an error naming the row,
// stores nothing and never falls back to a default that would allow the attempt.
TEST(EvaluateFailsClosed, EveryFailedReadOnTheDecisionPathIsAnError) {
  // Each case names the read, the SQL that plants the bad row, and the start of the expected
  // error. Where a blob was planted the text after the colon is not pinned, and the check only
  // matches the prefix.
  const struct {
    const char* read;
    const char* plant;
    std::string error;
  } kCases[] = {
      {"mode", "INSERT INTO meta(k, v) VALUES('mode:acme/app', X'656e666f726365')",
       "unreadable row mode:acme/app in `meta`: "},
      {"mode that is no mode", "INSERT INTO meta(k, v) VALUES('mode:acme/app', 'Enforce')",
       "unreadable row mode:acme/app in `meta`: not a mode (enforce or observe)"},
      {"mode with a line break",
       "INSERT INTO meta(k, v) VALUES('mode:acme/app', 'enforce' || char(10))",
       "unreadable row mode:acme/app in `meta`: not a mode (enforce or observe)"},
      {"protected classes",
       "INSERT INTO meta(k, v) VALUES('protected_action_classes:acme/app', X'5b5d')",
       "unreadable row protected_action_classes:acme/app in `meta`: "},
      {"protected classes that are no list",
       "INSERT INTO meta(k, v) VALUES('protected_action_classes:acme/app', '{}')",
       "unreadable row protected_action_classes:acme/app in `meta`: not a JSON list of class "
       "names"},
      {"lane",
       "INSERT INTO lanes(skill_id, action_class, json) VALUES('repo:acme/app', 'deploy', "
       "X'7b7d')",
       "unreadable row repo:acme/app/deploy in `lanes`: "},
      {"lane that is no record",
       "INSERT INTO lanes(skill_id, action_class, json) VALUES('repo:acme/app', 'deploy', '[')",
       "unreadable row repo:acme/app/deploy in `lanes`: EOF while parsing a list at line 1 "
       "column 1"},
      {"chain head", "INSERT INTO meta(k, v) VALUES('previous_receipt_digest', X'00')",
       "unreadable row previous_receipt_digest in `meta`: "},
  };
  // Each case gets a fresh database, so one planted row never reaches another case.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.read);
    store::testing::TestDatabase db(BackendKind::kSqlite);
    auto store = db.open();
    ASSERT_TRUE(store.has_value()) << store.error();
    Runtime rt(default_policy(), RuntimeConfig::default_config(), std::move(*store));
    // The row is planted after the runtime is built, so it is met during the evaluation.
    db.raw_execute(c.plant);
    // A deploy to the planted repo reads that repo's mode and protection, the deploy lane and the
    // chain head, the rows planted above.
    auto decision = rt.evaluate_attempt(make_envelope("a-1", records::ActionClass::kDeploy,
                                                      path_payload("deploy.yml"), "acme/app"));
    // If a decision came back, its status is printed to show what the bad row let through.
    ASSERT_FALSE(decision.has_value()) << "decided " << decision->status.name();
    EXPECT_EQ(decision.error().kind(), RuntimeError::Kind::kStore);
    EXPECT_EQ(decision.error().store_code(), util::ErrorCode::kCorrupt);
    // Mode text must match exactly: capitalised or with a trailing line break, it is refused.
    EXPECT_TRUE(decision.error().to_string().starts_with(c.error)) << decision.error().to_string();
    // A refused evaluation leaves no decision and no envelope behind.
    EXPECT_TRUE(db.raw_query("SELECT attempt_id FROM decisions").empty());
    EXPECT_TRUE(db.raw_query("SELECT attempt_id FROM envelopes").empty());
  }
}

}  // namespace
}  // namespace quor::runtime::testing
