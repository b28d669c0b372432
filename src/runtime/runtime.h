#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "govern/class_choice.h"
#include "govern/classification_summary.h"
#include "govern/policy.h"
#include "records/chain.h"
#include "records/decision.h"
#include "records/envelope.h"
#include "records/project.h"
#include "records/skill.h"
#include "runtime/capture_log.h"
#include "runtime/explanation_offer.h"
#include "runtime/github_account.h"
#include "runtime/project_records.h"
#include "runtime/result.h"
#include "runtime/runtime_config.h"
#include "runtime/signing.h"
#include "store/store.h"

namespace quor::runtime {

// The governance engine's types that the Runtime's operations take and give.
using govern::ClassificationSummary;
using govern::Policy;
using govern::PolicyRule;

// Whether approving a held attempt may carry its action out. An event imported from GitHub
// records something already done there: its hold is reviewed, never executed again.
enum class Hold { kMayExecute, kRecordOnly };

// What an evaluation derives from the envelope alone, before any stored state is read.
struct PreparedAttempt {
  records::CanonicalActionEnvelope envelope;
  const PolicyRule* rule = nullptr;  // in the Runtime's policy
  std::string payload_digest;
  std::string project_key;
  std::string skill_id;
  std::vector<std::string> paths;
  bool data_surfaces = false;
  canonical::Json metadata;  // the attempt receipt's metadata
  std::string envelope_row;  // the stored envelope row, sealed
  Hold hold = Hold::kMayExecute;
  // Declared paths that could not be followed on disk, named in the decision's reason.
  std::vector<std::string> not_followed;
  // When some file of the attempt goes by names of different classes: those classes, chosen
  // among by the room's state when the attempt is evaluated (govern::choose_class), and the
  // attempt prepared as each of them but its own class. Empty for nearly every attempt.
  govern::ClassChoice class_choice;
  std::vector<PreparedAttempt> as_other_class;
};

// What evaluating an attempt reads from the store: a group commit reads it for all its
// attempts at once.
struct EvaluationKey {
  std::string project_key;
  std::string skill_id;
  records::ActionClass action_class;

  static EvaluationKey of(const PreparedAttempt& attempt) {
    return {attempt.project_key, attempt.skill_id, attempt.envelope.action_class};
  }
};

// The stored explanations of those attempts that have one, by attempt id, read in one
// statement on `store` (any connection to the gateway's database, a read snapshot included).
// Exactly what one read per id would give; a failed read gives an empty map.
std::map<std::string, std::string> read_explanations(const store::Store& store,
                                                     const std::vector<std::string>& attempt_ids);
// A project's mode and protected classes read on `store` (any connection to the gateway's
// database, a read snapshot included): exactly what Runtime::mode and
// Runtime::protected_classes give.
RuntimeResult<records::GatewayMode> read_mode(const store::Store& store,
                                              std::string_view project_key);
RuntimeResult<std::set<std::string>> read_protected_classes(const store::Store& store,
                                                            std::string_view project_key);

// The governance state of the gateway: policy, configuration, store and the way to the
// explanation worker. It evaluates attempts, keeps the receipt chain, the reviews of held
// attempts, the skill lanes and each project's mode. The GitHub account state, the capture log
// and the project records are objects of their own over the same store, reached through the
// Runtime (github(), capture(), projects()) and so under the same lock.
//
// It has no thread or lock of its own: every operation, those of the objects above included,
// runs while its caller holds the SharedRuntime lock (on the caller's thread, or on the group
// committer's); prepare_attempt is the one exception, see there.
//
// Every operation that writes several rows writes them in one store transaction, so a failure
// half-way leaves no partial state (a chain head pointing at a receipt that was never stored,
// say). Readers never write.
//
// The store is held on the heap, so it keeps its address when the Runtime moves (into the
// SharedRuntime, say) and the objects over it may point at it.
class Runtime {
 public:
  static RuntimeResult<Runtime> open_sqlite(const std::string& path, const store::StoreKeys& keys,
                                            Policy policy, RuntimeConfig config);
  // `statement_timeout` and `default_options` as for store::Store::open_postgres.
  static RuntimeResult<Runtime> open_postgres(
      const std::string& url, const store::StoreKeys& keys, Policy policy, RuntimeConfig config,
      std::chrono::milliseconds statement_timeout = store::Store::kDefaultStatementTimeout,
      std::string_view default_options = {});
  // On a fresh in-memory database under the development keys (tests, the demonstration).
  static RuntimeResult<Runtime> open_in_memory(Policy policy, RuntimeConfig config);
  Runtime(Policy policy, RuntimeConfig config, store::Store store);

  Runtime(Runtime&&) noexcept = default;
  Runtime& operator=(Runtime&&) noexcept = default;

  // Keeps where committed evaluations are offered for explanation (nothing: explanations off),
  // releasing any earlier outlet; releasing the worker's lets it finish its queue and end.
  void set_explanation_outlet(std::optional<ExplanationOutlet> outlet);
  // True while an offer can still be explained: an outlet is held and the worker that
  // receives from it has not ended.
  bool explanations_enabled() const {
    return explanation_outlet_.has_value() && explanation_outlet_->connected();
  }
  // For a transaction that encloses evaluations (the group commit): from hold until release,
  // the offers of evaluations wait, then are made when the enclosing transaction committed
  // and dropped when it did not.
  void hold_explanation_offers() { holding_offers_ = true; }
  // The offers held so far; a range [from, to) of them names what one piece of a group offered.
  size_t held_explanation_offers() const { return held_offers_.size(); }
  // Ends the hold: when `committed`, makes the held offers but those in the `undone` ranges (of
  // pieces undone inside the committed transaction); else drops them all.
  void release_explanation_offers(bool committed,
                                  std::span<const std::pair<size_t, size_t>> undone = {});

  const Policy& policy() const { return policy_; }
  const RuntimeConfig& config() const { return config_; }
  store::Store& store() { return *store_; }
  const store::Store& store() const { return *store_; }
  GithubAccount& github() { return github_; }
  const GithubAccount& github() const { return github_; }
  CaptureLog& capture() { return capture_; }
  const CaptureLog& capture() const { return capture_; }
  ProjectRecords& projects() { return projects_; }
  const ProjectRecords& projects() const { return projects_; }

  // --- health and lookups -----------------------------------------------------------------
  // Whether the gateway can record decisions now: writes not stopped, and the store answers.
  // After the disk refused a write (WriteStop::failing), a write probe (Store::probe_write)
  // must also succeed; it clears that mark when it does.
  RuntimeResult<void> health();
  RuntimeResult<records::EscrowRecord> escrow(std::string_view attempt_id) const;
  RuntimeResult<records::CanonicalActionEnvelope> envelope(std::string_view attempt_id) const;
  // The stored lane, or a new observe lane written now.
  RuntimeResult<records::SkillLane> lane(std::string_view skill_id,
                                         records::ActionClass action_class);

  // Runs `body` (returning RuntimeResult<T>) in one store transaction; the operations it calls
  // join it, so their rows are committed together (one durable commit) or not at all.
  template <class F>
  auto transaction(F&& body) {
    return in_transaction(std::forward<F>(body));
  }
  // Runs `body` (returning RuntimeResult<T>) in a scope of its own whose failure the caller
  // ignores: its rows are kept or undone together, and inside a group commit on PostgreSQL the
  // scope does not wait for the database's answer (store::Store::best_effort).
  template <class F>
  void best_effort(F&& body) {
    store_->best_effort(std::forward<F>(body));
  }

  // --- evaluation ---------------------------------------------------------------------------
  RuntimeResult<records::GatewayDecision> evaluate_attempt(
      records::CanonicalActionEnvelope envelope, Hold hold = Hold::kMayExecute);
  // evaluate_attempt in two steps. prepare_attempt reads only the policy, the configuration and
  // the store's payload key, none of which changes once the Runtime exists, so it may run on
  // any thread without the lock, while another thread holds it.
  // `class_choice`: the classes the envelope's files may be decided as (govern::ClassChoice),
  // the envelope's own class among them.
  RuntimeResult<PreparedAttempt> prepare_attempt(records::CanonicalActionEnvelope envelope,
                                                 govern::ClassChoice class_choice = {}) const;
  // Reads `attempt` only: a group commit may evaluate it again (SharedRuntime::with_group_commit).
  // An attempt with a choice of classes is evaluated as the class whose decision is the
  // strictest under the room's mode, protected classes and lanes (read, never written, for the
  // classes not chosen); `decided_as`, when given, receives the class evaluated.
  RuntimeResult<records::GatewayDecision> evaluate_prepared(
      const PreparedAttempt& attempt, records::ActionClass* decided_as = nullptr);
  // What evaluating attempts of these keys reads, each row once (a group transaction reads
  // it ahead: on PostgreSQL one round trip for all).
  static store::GroupReads evaluation_reads(std::span<const EvaluationKey> keys);

  // --- signing --------------------------------------------------------------------------------
  // Seals `chain`: its digest computed anew and signed with the receipt key.
  RuntimeResult<records::ReceiptChain> sign_chain(records::ReceiptChain chain) const;

  // --- reviews, executions and lanes ------------------------------------------------------
  // An attempt already approved (its release being retried, or a step after its approval having
  // failed) keeps its review: the payload is checked as for a first approval, then its approved
  // chain is returned and nothing is written, so one held write has one approval receipt and
  // counts as one clean approval.
  RuntimeResult<records::ReceiptChain> approve(std::string_view attempt_id,
                                               std::string_view reviewer_id,
                                               std::string_view reason,
                                               const records::CanonicalActionEnvelope& envelope);
  // Removes the attempt's GitHub write marker with the hold; the caller has made sure that
  // GitHub does not hold the write.
  RuntimeResult<records::ReceiptChain> reject(std::string_view attempt_id,
                                              std::string_view reviewer_id,
                                              std::string_view reason);
  // Records the execution; the attempt's GitHub write marker goes with it.
  RuntimeResult<records::ReceiptChain> record_execution(
      std::string_view attempt_id, std::string_view executor,
      const records::CanonicalActionEnvelope& envelope, std::optional<canonical::Json> detail);
  // The durable mark that the attempt's GitHub write may have reached GitHub, committed on its
  // own just before the request that writes is sent, so that after a lost answer or a restart
  // the write is looked for on GitHub before it is made again, and a rejection asks GitHub
  // first. A hold that never sent such a request carries no mark.
  RuntimeResult<void> begin_github_write(std::string_view attempt_id);
  // GitHub refused the write (a 4xx answer): nothing was written, and the mark goes.
  RuntimeResult<void> github_write_refused(std::string_view attempt_id);
  // Whether that mark is set.
  RuntimeResult<bool> github_write_begun(std::string_view attempt_id) const;
  RuntimeResult<void> record_payload_mismatch(const records::CanonicalActionEnvelope& envelope);
  RuntimeResult<records::SkillLane> authorize_lane(std::string_view skill_id,
                                                   std::string_view action_class,
                                                   std::string_view authorizer_id,
                                                   std::string_view reason);

  // --- modes and protected classes ---------------------------------------------------------
  RuntimeResult<void> set_mode(std::string_view project_key, records::GatewayMode mode,
                               std::string_view operator_id);
  RuntimeResult<void> set_mode_by_system(std::string_view project_key, records::GatewayMode mode);
  // A failed read, an unreadable row included, is an error (see mode_of_row).
  RuntimeResult<records::GatewayMode> mode(std::string_view project_key) const;
  std::optional<std::string> mode_operator(std::string_view project_key) const;
  RuntimeResult<void> set_protected_classes(std::string_view project_key,
                                            std::vector<std::string> classes);
  // A failed read is an error: the decision path never treats it as "nothing protected".
  RuntimeResult<std::set<std::string>> protected_classes(std::string_view project_key) const;

  // --- lists and classification -----------------------------------------------------------
  // The plain lists name the rows they could not read and still give the others; a failure to
  // read the table is an error. Escrow rows under another key are skipped with the store's
  // warning (key rotation).
  RuntimeResult<store::Rows<records::ReceiptChain>> list_receipts() const;
  RuntimeResult<store::Rows<records::GatewayDecision>> list_decisions() const;
  RuntimeResult<store::Rows<records::SkillLane>> list_lanes() const;
  RuntimeResult<store::Rows<records::AutonomyTransition>> list_transitions() const;
  RuntimeResult<std::vector<records::EscrowRecord>> list_escrow() const;
  // Records a classification on the project and opens the lanes of the classes it found (with
  // an empty `skill_id`, under the project's stored one), all or none.
  RuntimeResult<records::ProjectRecord> record_classification(
      records::ProjectRecord project, std::string_view skill_id,
      std::optional<ClassificationSummary> summary, std::optional<std::string> failure);

  // --- explanations and held watch attempts ------------------------------------------------
  std::optional<std::string> explanation(std::string_view attempt_id) const;
  // read_explanations on this Runtime's store.
  std::map<std::string, std::string> explanations(
      const std::vector<std::string>& attempt_ids) const;
  // Withdraws the held folder-watch attempts that name any of `paths` (byte for byte): their
  // escrow rows go, all or none. Found through the store's watch path index, so its cost does
  // not grow with the number or size of the held attempts.
  RuntimeResult<void> supersede_watch_escrows(const std::vector<std::string>& paths);

 private:
  // Runs `body` (returning RuntimeResult<T>) in one store transaction.
  template <class F>
  auto in_transaction(F&& body) {
    return runtime::in_transaction(*store_, std::forward<F>(body));
  }
  RuntimeResult<void> put_lane(const records::SkillLane& lane);
  void offer_explanation(ExplanationOffer offer);

  // The meta keys of an evaluation's inputs: mode, protected classes, chain head.
  static std::vector<std::string> evaluation_meta_keys(std::string_view project_key);
  // What an evaluation reads: the project's mode and protected classes, the lane (created
  // when missing, as lane() does) and the chain head.
  struct EvaluationInputs {
    records::GatewayMode mode;
    records::SkillLane lane;
    std::set<std::string> protected_set;
    std::optional<std::string> head;
  };
  RuntimeResult<EvaluationInputs> evaluation_inputs(std::string_view project_key,
                                                    std::string_view skill_id,
                                                    records::ActionClass action_class);
  // Of `attempt` and its preparations as other classes, the one whose class its choice gives.
  RuntimeResult<const PreparedAttempt*> chosen_form(const PreparedAttempt& attempt);
  // Evaluates `form` (the attempt, or its preparation as another class), with the attempt's
  // hold and reason notes.
  RuntimeResult<records::GatewayDecision> evaluate_form(const PreparedAttempt& form,
                                                        const PreparedAttempt& attempt);

  // The receipt chain (receipt_chain.cc): the only code that moves the chain head (an
  // evaluation reads it with its other inputs). The head is the digest of the newest chain
  // appended; nothing before the first receipt.
  // Signs `chain`, stores it as a receipt row and moves the head to it from `head`, the head as
  // read in the same transaction (nullopt: none yet): when another gateway moved it since, the
  // transaction fails whole (store::Store::move_chain_head). Evaluation, approval and execution
  // append; a rejection stores its chain without moving the head. Nothing here keeps a head:
  // each transaction reads it anew.
  RuntimeResult<records::ReceiptChain> append_chain(records::ReceiptChain chain,
                                                    const std::optional<std::string>& head);
  // The head as stored now, for an append that links to no head of its own (approval,
  // execution).
  RuntimeResult<std::optional<std::string>> chain_head() const;

  std::optional<ExplanationOutlet> explanation_outlet_;
  bool holding_offers_ = false;
  std::vector<ExplanationOffer> held_offers_;
  Policy policy_;
  RuntimeConfig config_;
  std::unique_ptr<store::Store> store_;  // never null but in a moved-from Runtime
  ReceiptKey receipt_key_;
  GithubAccount github_;
  CaptureLog capture_;
  ProjectRecords projects_;
};

}  // namespace quor::runtime
