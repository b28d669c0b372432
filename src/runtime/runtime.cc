/*
 * Opens a store and decides agent action attempts, storing the records each decision leaves.
 * prepare_attempt does the work that needs no transaction: it refuses NUL in key members, finds
 * the rule, digests the payload, derives the keys, paths and metadata, and seals the envelope row,
 * once for each class of a class choice. evaluate_prepared picks one prepared form, and
 * evaluate_form decides it in one transaction: it reads mode, protected classes, chain head and
 * lane, appends the signed chain, escrows held attempts, and stores the envelope row and decision.
 * Explanation offers follow the commit, buffered while holding_offers_ is set.
 */
#include "runtime/runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "canonical/json_writer.h"
#include "govern/tool_input.h"
#include "records/digest.h"
#include "runtime/decision_summary.h"
#include "runtime/modes.h"
#include "runtime/project_key.h"
#include "runtime/surfaces.h"
#include "skill/lanes.h"
#include "store/meta_and_lane.h"
#include "store/meta_keys.h"
#include "util/key_text.h"

namespace quor::runtime {

namespace meta = store::meta;

using canonical::Json;
using records::ActionClass;
using records::AuthorityState;
using records::DecisionStatus;
using records::GatewayMode;

// A review-requiring decision expires this long after it is made: with now.seconds at 1000,
// expires_at is 2800, with the same nanoseconds.
inline constexpr int64_t kDecisionLifetimeSeconds = 1800;

namespace {

// Gives null both for a payload that is not an object and for a missing member, so callers treat
// the two alike.
const Json* payload_member(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  const auto& object = payload.get_ref<const Json::object_t&>();
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

// The status that the policy rule and the lane give, before mode and protection.
DecisionStatus computed_status(const PolicyRule& rule, const records::SkillLane& lane,
                               bool surfaces_present) {
  // The first matching check decides. Data surfaces on a bounded lane ask for review before the
  // block rule is consulted; a revoked lane blocks; a bounded lane is otherwise allowed even under
  // a review rule. Example: a review rule gives REVIEW_REQUIRED on an act-with-approval lane but
  // ALLOW on a bounded lane with no surfaces.
  const bool bounded = lane.state == AuthorityState::kBoundedAutonomous;
  if (surfaces_present && bounded) return DecisionStatus::kReviewRequired;
  if (rule.block || lane.state == AuthorityState::kRevoked) return DecisionStatus::kBlock;
  if (bounded) return DecisionStatus::kAllow;
  if (rule.requires_review) return DecisionStatus::kReviewRequired;
  return DecisionStatus::kAllow;
}

// The rule that decides an attempt. Under enforcement a write of the agent's own hook or
// connector settings is held for review: allowed, it would let an agent switch off what reports
// it. Observing it is unchanged.
PolicyRule effective_rule(const PolicyRule& rule, ActionClass action_class, bool enforced) {
  // Works on a copy, so the policy's own rule stays unchanged for later attempts.
  PolicyRule effective = rule;
  if (enforced && action_class == ActionClass::kConnectorConfig) effective.requires_review = true;
  return effective;
}

// How the room's state decides an attempt of one class.
struct Verdict {
  // Whether the class's name is in the project's protected-class set.
  bool is_protected;
  bool enforced;  // the room enforces, or protects the class
  // The effective rule, so an enforced connector-config write shows requires_review here.
  PolicyRule rule;
  DecisionStatus computed;  // by the rule and the lane
  DecisionStatus status;    // the decision: `computed` when enforced, else ALLOW
};

Verdict verdict_of(const PolicyRule& policy_rule, ActionClass action_class, GatewayMode mode,
                   const std::set<std::string>& protected_set, const records::SkillLane& lane,
                   bool surfaces) {
  // A protected class is enforced whatever the mode. When not enforced, a computed BLOCK still
  // gives status ALLOW while computed keeps BLOCK, which evaluate_form reports as advisory.
  const bool is_protected = protected_set.contains(std::string(action_class.name()));
  const bool enforced = mode == GatewayMode::kEnforce || is_protected;
  PolicyRule rule = effective_rule(policy_rule, action_class, enforced);
  const DecisionStatus computed = computed_status(rule, lane, surfaces);
  const DecisionStatus status = enforced ? computed : DecisionStatus(DecisionStatus::kAllow);
  return {is_protected, enforced, std::move(rule), computed, status};
}

// BLOCK and any value outside the three cases share the final text.
std::string_view policy_reason(DecisionStatus status) {
  switch (status.value()) {
    case DecisionStatus::kAllow:
      return "Policy allows this action at the current autonomy state.";
    case DecisionStatus::kReviewRequired:
      return "Policy requires exact-payload human review before release.";
    case DecisionStatus::kBlock:
      break;
  }
  return "Policy blocks this action at the current autonomy state.";
}

// The envelope's members that name stored rows: its attempt id, and what its project key and
// skill id are made of. One holding U+0000 is refused on either store.
std::optional<RuntimeError> key_refusal(const records::CanonicalActionEnvelope& envelope) {
  // An absent repo, or a project_id that is absent or not a string, is checked as empty text. The
  // first member holding NUL, in this order, names the refusal.
  const Json* project_id = payload_member(envelope.payload, "project_id");
  const std::pair<std::string_view, std::string_view> keys[] = {
      {"attempt_id", envelope.attempt_id},
      {"repo", envelope.repo ? std::string_view(*envelope.repo) : std::string_view()},
      {"resource_scope", envelope.resource_scope},
      {"project_id", project_id && project_id->is_string()
                         ? std::string_view(project_id->get_ref<const std::string&>())
                         : std::string_view()},
  };
  for (const auto& [name, value] : keys) {
    if (util::holds_nul(value)) return RuntimeError::store(util::nul_refusal(name));
  }
  return std::nullopt;
}

Json attempt_metadata(const records::CanonicalActionEnvelope& envelope,
                      const std::vector<std::string>& paths) {
  // Absent branch and repo become JSON null. data_surfaces is copied as it stands, or is an empty
  // array when missing. payload_bytes is the length of the payload's compact JSON text.
  Json metadata = Json::object();
  metadata["action_class"] = std::string(envelope.action_class.name());
  metadata["branch"] = envelope.branch ? Json(*envelope.branch) : Json(nullptr);
  const Json* surfaces = payload_member(envelope.payload, "data_surfaces");
  metadata["data_surfaces"] = surfaces ? *surfaces : Json::array();
  Json path_list = Json::array();
  for (const auto& p : paths) path_list.push_back(p);
  metadata["paths"] = std::move(path_list);
  metadata["payload_bytes"] = uint64_t{canonical::to_compact_json(envelope.payload).size()};
  metadata["repo"] = envelope.repo ? Json(*envelope.repo) : Json(nullptr);
  return metadata;
}

}  // namespace

// The store lives on the heap, so the raw pointers given to github_, capture_ and projects_ stay
// valid when the Runtime is moved out of the openers.
Runtime::Runtime(Policy policy, RuntimeConfig config, store::Store store)
    : policy_(std::move(policy)),
      config_(std::move(config)),
      store_(std::make_unique<store::Store>(std::move(store))),
      receipt_key_(config_),
      github_(store_.get()),
      capture_(store_.get(), receipt_key_),
      projects_(store_.get()) {}

RuntimeResult<Runtime> Runtime::open_sqlite(const std::string& path, const store::StoreKeys& keys,
                                            Policy policy, RuntimeConfig config) {
  auto store = store::Store::open(path, keys);
  if (!store) return std::unexpected(from_store(store.error()));
  return Runtime(std::move(policy), std::move(config), std::move(*store));
}

RuntimeResult<Runtime> Runtime::open_postgres(const std::string& url, const store::StoreKeys& keys,
                                              Policy policy, RuntimeConfig config,
                                              std::chrono::milliseconds statement_timeout,
                                              std::string_view default_options) {
  auto store = store::Store::open_postgres(url, keys, statement_timeout, default_options);
  if (!store) return std::unexpected(from_store(store.error()));
  return Runtime(std::move(policy), std::move(config), std::move(*store));
}

RuntimeResult<Runtime> Runtime::open_in_memory(Policy policy, RuntimeConfig config) {
  // Uses development keys; a failure keeps the store's code and prefixes the message.
  auto store = store::Store::open_in_memory(store::StoreKeys::development());
  if (!store) {
    return std::unexpected(
        RuntimeError::store(store.error().code, "in-memory sqlite: " + store.error().message));
  }
  return Runtime(std::move(policy), std::move(config), std::move(*store));
}

// nullopt turns explanations off; later offers are dropped, and held ones are dropped at release.
void Runtime::set_explanation_outlet(std::optional<ExplanationOutlet> outlet) {
  explanation_outlet_ = std::move(outlet);
}

// Held offers are buffered in arrival order, so their indexes match the ranges given to
// release_explanation_offers; with no outlet, an offer is dropped.
void Runtime::offer_explanation(ExplanationOffer offer) {
  if (holding_offers_) {
    held_offers_.push_back(std::move(offer));
    return;
  }
  if (explanation_outlet_) explanation_outlet_->offer(std::move(offer));
}

// Holding ends and the buffer empties on every path, but nothing is sent unless the work committed
// and an outlet is set. `undone` holds half-open index ranges to drop: with five offers and
// {(1,3)}, offers 0, 3 and 4 are sent.
void Runtime::release_explanation_offers(bool committed,
                                         std::span<const std::pair<size_t, size_t>> undone) {
  holding_offers_ = false;
  std::vector<ExplanationOffer> offers = std::move(held_offers_);
  // A moved-from vector is left in an unspecified state, so it is cleared to start the next hold
  // empty.
  held_offers_.clear();
  if (!committed || !explanation_outlet_) return;
  for (size_t i = 0; i < offers.size(); ++i) {
    const bool dropped = std::ranges::any_of(
        undone, [i](const auto& range) { return i >= range.first && i < range.second; });
    if (dropped) continue;
    explanation_outlet_->offer(std::move(offers[i]));
  }
}

// A stop with a reason fails at once. One that is only failing is probed with a real write, and a
// successful probe lets the check go on to ping.
RuntimeResult<void> Runtime::health() {
  // A store whose writes are stopped answers reads, but the gateway cannot record decisions.
  if (const auto& stop = store_->write_stop(); stop) {
    if (auto reason = stop->reason()) return std::unexpected(from_store(*reason));
    // Only once a write failed: a probe writes, and on a file syncs, which a probe of every
    // readiness request should not cost.
    if (auto failing = stop->failing()) {
      // Answered with what the writes were refused with.
      if (!store_->probe_write()) return std::unexpected(from_store(*failing));
    }
  }
  if (auto ok = store_->ping(); !ok) return std::unexpected(from_store(ok.error()));
  return {};
}

// A missing row is escrow_not_found rather than a store error, so callers can tell an attempt that
// is not held from a failing store.
RuntimeResult<records::EscrowRecord> Runtime::escrow(std::string_view attempt_id) const {
  auto row = store_->get_escrow(attempt_id);
  if (!row) return std::unexpected(from_store(row.error()));
  if (!*row) return std::unexpected(RuntimeError::escrow_not_found(std::string(attempt_id)));
  return std::move(**row);
}

// A missing envelope reports the same escrow_not_found error.
RuntimeResult<records::CanonicalActionEnvelope> Runtime::envelope(
    std::string_view attempt_id) const {
  auto row = store_->get_envelope(attempt_id);
  if (!row) return std::unexpected(from_store(row.error()));
  if (!*row) return std::unexpected(RuntimeError::escrow_not_found(std::string(attempt_id)));
  return std::move(**row);
}

RuntimeResult<void> Runtime::put_lane(const records::SkillLane& lane) {
  if (auto ok = store_->put_lane(lane); !ok) return std::unexpected(from_store(ok.error()));
  return {};
}

// Stores a new lane when none exists, so even this read may write; inside a transaction, that
// write commits or rolls back with the rest.
RuntimeResult<records::SkillLane> Runtime::lane(std::string_view skill_id,
                                                ActionClass action_class) {
  auto stored = store_->get_lane(skill_id, action_class.name());
  if (!stored) return std::unexpected(from_store(stored.error()));
  if (*stored) return std::move(**stored);
  records::SkillLane fresh = skill::new_skill_lane(std::string(skill_id), action_class);
  if (auto ok = put_lane(fresh); !ok) return std::unexpected(ok.error());
  return fresh;
}

// The order is fixed: evaluation_inputs takes the mode, protected-class and chain-head keys from
// indexes 0, 1 and 2. The head key is shared by every project.
std::vector<std::string> Runtime::evaluation_meta_keys(std::string_view project_key) {
  return {meta::key(meta::kMode, project_key), meta::key(meta::kProtectedClasses, project_key),
          std::string(meta::kChainHead)};
}

// Each meta key and lane is listed once, in first-seen order, so attempts of one project share
// their mode and protected keys and the head key appears once. The finds are linear, so the cost
// grows with the square of the number of distinct entries.
store::GroupReads Runtime::evaluation_reads(std::span<const EvaluationKey> keys) {
  store::GroupReads reads;
  auto& meta_keys = reads.meta_keys;
  auto& lanes = reads.lanes;
  for (const EvaluationKey& key : keys) {
    for (std::string& meta_key : evaluation_meta_keys(key.project_key)) {
      if (std::ranges::find(meta_keys, meta_key) == meta_keys.end()) {
        meta_keys.push_back(std::move(meta_key));
      }
    }
    std::pair<std::string, std::string> lane(key.skill_id, key.action_class.name());
    if (std::ranges::find(lanes, lane) == lanes.end()) lanes.push_back(std::move(lane));
  }
  return reads;
}

RuntimeResult<Runtime::EvaluationInputs> Runtime::evaluation_inputs(std::string_view project_key,
                                                                    std::string_view skill_id,
                                                                    ActionClass action_class) {
  // Read together: on PostgreSQL one round trip for all four.
  const std::vector<std::string> keys = evaluation_meta_keys(project_key);
  const std::string& mode_key = keys[0];
  const std::string& protected_key = keys[1];
  const std::string& head_key = keys[2];
  auto read = store_->get_meta_many_and_lane(keys, skill_id, action_class.name());
  if (!read) return std::unexpected(from_store(read.error()));
  // A key absent from the read becomes nullopt, which the row parsers and inputs.head take as is.
  const auto value = [&](const std::string& key) -> std::optional<std::string> {
    auto found = read->meta.find(key);
    if (found == read->meta.end()) return std::nullopt;
    return std::move(found->second);
  };
  auto mode = mode_of_row(mode_key, value(mode_key));
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto protected_classes = protected_classes_of_row(protected_key, value(protected_key));
  if (!protected_classes) return std::unexpected(std::move(protected_classes.error()));
  EvaluationInputs inputs{*mode, records::SkillLane{}, std::move(*protected_classes),
                          value(head_key)};
  // A lane not yet stored is created here, inside the caller's transaction.
  if (read->lane) {
    inputs.lane = std::move(*read->lane);
  } else {
    inputs.lane = skill::new_skill_lane(std::string(skill_id), action_class);
    if (auto ok = put_lane(inputs.lane); !ok) return std::unexpected(ok.error());
  }
  return inputs;
}

RuntimeResult<records::GatewayDecision> Runtime::evaluate_attempt(
    records::CanonicalActionEnvelope envelope, Hold hold) {
  // The hold is set after preparation because prepare_attempt does not take it.
  auto prepared = prepare_attempt(std::move(envelope));
  if (!prepared) return std::unexpected(prepared.error());
  prepared->hold = hold;
  return evaluate_prepared(*prepared);
}

RuntimeResult<PreparedAttempt> Runtime::prepare_attempt(records::CanonicalActionEnvelope envelope,
                                                        govern::ClassChoice class_choice) const {
  // Refused before anything is digested or sealed.
  if (auto refused = key_refusal(envelope)) return std::unexpected(std::move(*refused));
  PreparedAttempt a;
  if (!class_choice.empty()) {
    // Every digest and row covers the class: the attempt is prepared as each class it may be.
    for (const ActionClass other : class_choice.classes()) {
      if (other == envelope.action_class) continue;
      records::CanonicalActionEnvelope as_other = envelope.clone();
      as_other.action_class = other;
      auto prepared = prepare_attempt(std::move(as_other));
      if (!prepared) return std::unexpected(std::move(prepared.error()));
      a.as_other_class.push_back(std::move(*prepared));
    }
    a.class_choice = std::move(class_choice);
  }
  a.rule = policy_.rule_for(envelope.action_class.name());
  // A class with no rule is an error, not a default decision.
  if (!a.rule) {
    return std::unexpected(RuntimeError::missing_rule(std::string(envelope.action_class.name())));
  }
  auto payload_digest = records::digest_payload(records::ExactPayload::from_envelope(envelope));
  if (!payload_digest) {
    return std::unexpected(RuntimeError::serialization(payload_digest.error().to_string()));
  }
  a.payload_digest = std::move(*payload_digest);
  a.project_key = envelope_project_key(envelope);
  a.skill_id = skill::skill_id_for(envelope);
  a.paths = govern::tool_call_paths(envelope.payload);
  a.data_surfaces = data_surfaces_present(envelope.payload);
  a.metadata = attempt_metadata(envelope, a.paths);
  // Sealed before any transaction, so evaluate_form only has to write the row.
  auto row = store_->seal_envelope_row(envelope);
  if (!row) return std::unexpected(from_store(row.error()));
  a.envelope_row = std::move(*row);
  a.envelope = std::move(envelope);
  return a;
}

// Reads mode and protected classes outside the evaluation transaction and looks up lanes without
// creating them, then lets choose_class pick by each form's status. The returned pointer points
// into `attempt` and lives only as long as it does.
RuntimeResult<const PreparedAttempt*> Runtime::chosen_form(const PreparedAttempt& attempt) {
  auto mode = read_mode(*store_, attempt.project_key);
  if (!mode) return std::unexpected(std::move(mode.error()));
  auto protected_set = read_protected_classes(*store_, attempt.project_key);
  if (!protected_set) return std::unexpected(std::move(protected_set.error()));
  std::vector<std::pair<ActionClass, DecisionStatus>> decisions;
  const auto decide = [&](const PreparedAttempt& form) -> RuntimeResult<void> {
    const ActionClass action_class = form.envelope.action_class;
    auto stored = store_->get_lane(form.skill_id, action_class.name());
    if (!stored) return std::unexpected(from_store(stored.error()));
    // A lane not stored yet is a new one; it is written only for the class evaluated.
    const records::SkillLane lane =
        *stored ? std::move(**stored) : skill::new_skill_lane(form.skill_id, action_class);
    const Verdict verdict =
        verdict_of(*form.rule, action_class, *mode, *protected_set, lane, form.data_surfaces);
    decisions.emplace_back(action_class, verdict.status);
    return {};
  };
  if (auto ok = decide(attempt); !ok) return std::unexpected(std::move(ok.error()));
  for (const PreparedAttempt& other : attempt.as_other_class) {
    if (auto ok = decide(other); !ok) return std::unexpected(std::move(ok.error()));
  }
  const ActionClass chosen = govern::choose_class(attempt.class_choice, [&](ActionClass c) {
    const auto found =
        std::ranges::find(decisions, c, &std::pair<ActionClass, DecisionStatus>::first);
    // prepare_attempt prepared every class of the choice.
    return found == decisions.end() ? DecisionStatus(DecisionStatus::kAllow) : found->second;
  });
  // The chosen class maps back to its form; the attempt's own class, or a class with no form,
  // gives the attempt itself.
  for (const PreparedAttempt& other : attempt.as_other_class) {
    if (other.envelope.action_class == chosen) return &other;
  }
  return &attempt;
}

// decided_as, when not null, receives the class actually evaluated.
RuntimeResult<records::GatewayDecision> Runtime::evaluate_prepared(const PreparedAttempt& attempt,
                                                                   ActionClass* decided_as) {
  const PreparedAttempt* form = &attempt;
  if (!attempt.class_choice.empty()) {
    auto chosen = chosen_form(attempt);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    form = *chosen;
  }
  if (decided_as) *decided_as = form->envelope.action_class;
  // The chosen form supplies the envelope and digests; the original attempt supplies hold and
  // not_followed.
  return evaluate_form(*form, attempt);
}

RuntimeResult<records::GatewayDecision> Runtime::evaluate_form(const PreparedAttempt& form,
                                                               const PreparedAttempt& attempt) {
  const records::CanonicalActionEnvelope& envelope = form.envelope;
  const ActionClass action_class = envelope.action_class;
  const std::string& payload_digest = form.payload_digest;
  const std::string& project_key = form.project_key;
  const std::string& skill_id = form.skill_id;
  const std::vector<std::string>& paths = form.paths;
  const bool surfaces = form.data_surfaces;
  const records::Timestamp now = records::Timestamp::now();

  // Everything from the input reads to the decision row commits together, so an attempt's head
  // move, escrow, envelope row and decision are stored all or none.
  auto decision = in_transaction([&]() -> RuntimeResult<records::GatewayDecision> {
    auto inputs = evaluation_inputs(project_key, skill_id, action_class);
    if (!inputs) return std::unexpected(inputs.error());
    const GatewayMode* mode = &inputs->mode;
    const records::SkillLane& current_lane = inputs->lane;

    const auto [is_protected, enforced, rule, computed, status] =
        verdict_of(*form.rule, action_class, *mode, inputs->protected_set, current_lane, surfaces);
    // Advisory only when not enforced, so an observed attempt reports what enforcement would have
    // decided.
    const std::optional<DecisionStatus> advisory =
        enforced ? std::nullopt : std::optional<DecisionStatus>(computed);

    records::ReceiptChain chain;
    chain.attempt = records::AttemptReceipt{"zolt.attempt_receipt.v1",
                                            envelope.attempt_id,
                                            payload_digest,
                                            envelope.tool_schema_hash,
                                            now,
                                            form.metadata};
    std::optional<records::Timestamp> expires_at;
    // Uses the effective rule, so an enforced connector-config write also gets an expiry; a rule
    // that both blocks and requires review gets none.
    if (rule.requires_review && !rule.block) {
      expires_at = records::Timestamp{now.seconds + kDecisionLifetimeSeconds, now.nanos};
    }
    chain.policy_decision = records::PolicyDecision{"zolt.policy_decision.v1",
                                                    "decision-" + envelope.attempt_id,
                                                    envelope.attempt_id,
                                                    status,
                                                    std::string(policy_reason(status)),
                                                    policy_.policy_id,
                                                    policy_.policy_version,
                                                    current_lane.state,
                                                    payload_digest,
                                                    expires_at};
    // The chain names the head it was read against, which is the same value append_chain must find
    // before it moves the head.
    chain.previous_receipt_digest = inputs->head;
    auto sealed = append_chain(std::move(chain), inputs->head);
    if (!sealed) return std::unexpected(sealed.error());

    // Held: every computed REVIEW_REQUIRED, and a computed BLOCK when not enforced. Only an
    // enforced review with Hold::kMayExecute binds execution; record_execution drops an escrow
    // that does not bind without adding an execution receipt.
    const bool held = computed == DecisionStatus::kReviewRequired ||
                      (!enforced && computed == DecisionStatus::kBlock);
    std::optional<std::string> review_url;
    if (held) {
      review_url = config_.review_base_url + "/" + envelope.attempt_id;
      const bool binds = enforced && computed == DecisionStatus::kReviewRequired &&
                         attempt.hold == Hold::kMayExecute;
      // The chain is lent to the held record and taken back for the decision: no copy.
      records::EscrowRecord record{envelope.attempt_id, *review_url, config_.release_mode, envelope,
                                   std::move(*sealed),  binds};
      // The result is checked only after the chain is taken back, so *sealed is whole on both
      // paths.
      auto ok = store_->put_escrow(record);
      *sealed = std::move(record.receipt);
      if (!ok) return std::unexpected(from_store(ok.error()));
    }
    if (auto ok = store_->put_envelope_row(envelope.attempt_id, form.envelope_row); !ok) {
      return std::unexpected(from_store(ok.error()));
    }

    records::GatewayDecision result{status,
                                    envelope.attempt_id,
                                    std::move(review_url),
                                    decision_summary(envelope, current_lane, *mode, is_protected,
                                                     status, advisory, attempt.not_followed),
                                    std::move(*sealed),
                                    *mode,
                                    advisory,
                                    skill_id,
                                    current_lane.state,
                                    false};
    // The decision row is stored with the envelope's view facts.
    if (auto ok = store_->put_decision(result, store::Store::view_facts(envelope)); !ok) {
      return std::unexpected(from_store(ok.error()));
    }
    return result;
  });
  // A failed transaction returns here, so no explanation is offered for it.
  if (!decision) return decision;

  // Offered only once the attempt's rows are committed (inside a group commit, once the group
  // is), so no explanation is ever written for an attempt that was rolled back. Never waits.
  if (explanation_outlet_) {
    offer_explanation(ExplanationOffer{envelope.attempt_id, action_class, envelope.tool_id,
                                       envelope.payload, paths, surfaces,
                                       std::chrono::steady_clock::now()});
  }
  return decision;
}

}  // namespace quor::runtime
