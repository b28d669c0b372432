/*
 * Handles reviews and executions of escrowed attempts and the lane bookkeeping they drive. approve
 * and record_execution first compare the digest of the envelope they are given with the digest in
 * the held attempt receipt. A mismatch is booked on a lane in its own transaction and returned as
 * an error. A match adds a review or execution receipt to a clone of the held chain, and one
 * transaction appends it through chain_head and append_chain, updates the lane and its
 * transitions, and rewrites or deletes the escrow row. reject signs its chain without appending
 * it, and the GitHub write marker is one meta row per attempt.
 */
#include "records/digest.h"
#include "runtime/meta_rows.h"
#include "runtime/runtime.h"
#include "runtime/surfaces.h"
#include "skill/lanes.h"
#include "store/meta_keys.h"
#include "store/offset_time.h"

namespace quor::runtime {

namespace meta = store::meta;

using records::AuthorityState;

namespace {

// Digests the exact payload the same way the attempt receipt's digest was made, so it can be
// compared with attempt.payload_digest as text; a digest failure is a serialization error, not a
// store one.
RuntimeResult<std::string> payload_digest_of(const records::CanonicalActionEnvelope& envelope) {
  auto digest = records::digest_payload(records::ExactPayload::from_envelope(envelope));
  if (!digest) return std::unexpected(RuntimeError::serialization(digest.error().to_string()));
  return std::move(*digest);
}

// Keeps only whether a store call succeeded: any value it returned is dropped, and a failure goes
// through from_store.
template <class T>
RuntimeResult<void> stored(store::Result<T> result) {
  if (!result) return std::unexpected(from_store(result.error()));
  return {};
}

// Writes the transition of `lane` (already in its new state) from `from`.
RuntimeResult<void> put_transition(store::Store& store, const records::SkillLane& lane,
                                   AuthorityState from, std::string_view trigger,
                                   std::optional<std::string_view> authorizer_id, bool authorized,
                                   std::optional<std::string_view> receipt_digest) {
  // The transition runs from `from` to lane.state, so the caller changes the state first and
  // passes the old one; if the transition cannot be built, nothing is written.
  auto transition = skill::new_autonomy_transition(lane, from, lane.state, trigger, authorizer_id,
                                                   authorized, receipt_digest);
  if (!transition) {
    return std::unexpected(RuntimeError::serialization(transition.error().to_string()));
  }
  return stored(store.put_transition(*transition));
}

}  // namespace

// approve and record_execution call this outside their own transactions, so the bookkeeping
// commits even though they then return an error. lane() stores a fresh lane if none exists. Each
// mismatch ends the clean-approval run and promotion eligibility; only a bounded-autonomous lane
// also drops to act-with-approval, through an unauthorized transition with no authorizer and no
// receipt.
RuntimeResult<void> Runtime::record_payload_mismatch(
    const records::CanonicalActionEnvelope& envelope) {
  return in_transaction([&]() -> RuntimeResult<void> {
    auto lane_read = lane(skill::skill_id_for(envelope), envelope.action_class);
    if (!lane_read) return std::unexpected(lane_read.error());
    records::SkillLane& l = *lane_read;
    l.clean_approvals = 0;
    l.mismatches = skill::saturating_increment(l.mismatches);
    l.promotion_eligible = false;
    if (l.state == AuthorityState::kBoundedAutonomous) {
      l.state = AuthorityState::kActWithApproval;
      if (auto ok =
              put_transition(*store_, l, AuthorityState::kBoundedAutonomous,
                             skill::kTriggerPayloadMismatch, std::nullopt, false, std::nullopt);
          !ok) {
        return ok;
      }
    }
    return put_lane(l);
  });
}

// The digest check and the already-approved return both happen before any transaction. A second
// approve of an approved attempt returns the stored chain and touches no lane, so it never counts
// twice toward promotion.
RuntimeResult<records::ReceiptChain> Runtime::approve(
    std::string_view attempt_id, std::string_view reviewer_id, std::string_view reason,
    const records::CanonicalActionEnvelope& envelope) {
  auto held = escrow(attempt_id);
  if (!held) return std::unexpected(held.error());
  const std::string& expected = held->receipt.attempt.payload_digest;
  auto actual = payload_digest_of(envelope);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != expected) {
    // The mismatch is bookkept on its own; the escrow and the chain stay as they were.
    if (auto ok = record_payload_mismatch(held->envelope); !ok) return std::unexpected(ok.error());
    return std::unexpected(RuntimeError::payload_digest_mismatch(expected, *actual));
  }

  if (held->receipt.review && held->receipt.review->approved) return std::move(held->receipt);
  return in_transaction([&]() -> RuntimeResult<records::ReceiptChain> {
    records::ReceiptChain chain = held->receipt.clone();
    chain.review = records::ReviewReceipt{"zolt.review_receipt.v1",
                                          "review-" + std::string(attempt_id),
                                          std::string(attempt_id),
                                          std::string(reviewer_id),
                                          true,
                                          std::string(reason),
                                          *actual,
                                          records::Timestamp::now()};
    // The head is read inside the transaction and handed to append_chain, which moves it only from
    // this value, so the review receipt becomes the new head.
    auto head = chain_head();
    if (!head) return std::unexpected(head.error());
    auto sealed = append_chain(std::move(chain), *head);
    if (!sealed) return std::unexpected(sealed.error());

    auto lane_read = lane(skill::skill_id_for(held->envelope), held->envelope.action_class);
    if (!lane_read) return std::unexpected(lane_read.error());
    records::SkillLane& l = *lane_read;
    // Eligibility is recomputed on each approval: with a threshold of 3, a lane at 2 clean
    // approvals rises to 3 and becomes eligible unless it is already bounded-autonomous. An
    // observe lane also rises to act-with-approval, authorized by the reviewer and tied to the new
    // receipt.
    l.clean_approvals = skill::saturating_increment(l.clean_approvals);
    l.promotion_eligible = l.state != AuthorityState::kBoundedAutonomous &&
                           l.clean_approvals >= config_.promotion_threshold;
    if (l.state == AuthorityState::kObserve) {
      l.state = AuthorityState::kActWithApproval;
      if (auto ok =
              put_transition(*store_, l, AuthorityState::kObserve, skill::kTriggerCleanApproval,
                             reviewer_id, true, std::string_view(sealed->receipt_digest));
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = put_lane(l); !ok) return std::unexpected(ok.error());

    // The escrow row keeps the approved chain that record_execution later requires; it is cloned
    // because sealed is also returned.
    held->receipt = sealed->clone();
    if (auto ok = stored(store_->put_escrow(*held)); !ok) return std::unexpected(ok.error());
    return std::move(*sealed);
  });
}

// No digest is compared here; the review receipt repeats the digest recorded at the attempt.
// Act-with-approval and bounded-autonomous lanes drop to supervised, while lanes in other states
// keep their state and get no transition row.
RuntimeResult<records::ReceiptChain> Runtime::reject(std::string_view attempt_id,
                                                     std::string_view reviewer_id,
                                                     std::string_view reason) {
  auto held = escrow(attempt_id);
  if (!held) return std::unexpected(held.error());

  return in_transaction([&]() -> RuntimeResult<records::ReceiptChain> {
    auto lane_read = lane(skill::skill_id_for(held->envelope), held->envelope.action_class);
    if (!lane_read) return std::unexpected(lane_read.error());
    records::SkillLane& l = *lane_read;
    const AuthorityState old_state = l.state;
    l.clean_approvals = 0;
    l.rejects = skill::saturating_increment(l.rejects);
    l.promotion_eligible = false;
    if (old_state == AuthorityState::kActWithApproval ||
        old_state == AuthorityState::kBoundedAutonomous) {
      l.state = AuthorityState::kSupervised;
    }

    records::ReceiptChain chain = held->receipt.clone();
    chain.review = records::ReviewReceipt{"zolt.review_receipt.v1",
                                          "review-" + std::string(attempt_id),
                                          std::string(attempt_id),
                                          std::string(reviewer_id),
                                          false,
                                          std::string(reason),
                                          held->receipt.attempt.payload_digest,
                                          records::Timestamp::now()};
    // Only signed, then stored by put_receipt below without append_chain; it is signed first
    // because the transition names its digest.
    auto sealed = sign_chain(std::move(chain));
    if (!sealed) return std::unexpected(sealed.error());

    if (l.state != old_state) {
      if (auto ok = put_transition(*store_, l, old_state, skill::kTriggerHumanReject, reviewer_id,
                                   true, std::string_view(sealed->receipt_digest));
          !ok) {
        return std::unexpected(ok.error());
      }
    }
    if (auto ok = put_lane(l); !ok) return std::unexpected(ok.error());
    // The escrow row and the write marker are removed in the same transaction as the lane and
    // receipt writes, so a failure leaves the attempt held and reviewable.
    if (auto ok = stored(store_->delete_escrow(attempt_id)); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = stored(store_->delete_meta(meta::key(meta::kGithubWriteBegun, attempt_id)));
        !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = stored(store_->put_receipt(*sealed)); !ok) return std::unexpected(ok.error());
    // The chain head does not move on a rejection.
    return std::move(*sealed);
  });
}

// An escrow that does not bind execution is deleted outside any transaction, and its chain is
// returned without an execution receipt. A binding one needs an approved review and a matching
// digest; a mismatch is booked on the lane of the envelope given here.
RuntimeResult<records::ReceiptChain> Runtime::record_execution(
    std::string_view attempt_id, std::string_view executor,
    const records::CanonicalActionEnvelope& envelope, std::optional<canonical::Json> detail) {
  auto held = escrow(attempt_id);
  if (!held) return std::unexpected(held.error());
  if (!held->binds_execution) {
    if (auto ok = stored(store_->delete_escrow(attempt_id)); !ok) {
      return std::unexpected(ok.error());
    }
    return std::move(held->receipt);
  }
  if (!held->receipt.review || !held->receipt.review->approved) {
    return std::unexpected(RuntimeError::not_approved(std::string(attempt_id)));
  }
  const std::string& expected = held->receipt.attempt.payload_digest;
  auto actual = payload_digest_of(envelope);
  if (!actual) return std::unexpected(actual.error());
  if (*actual != expected) {
    if (auto ok = record_payload_mismatch(envelope); !ok) return std::unexpected(ok.error());
    return std::unexpected(RuntimeError::payload_digest_mismatch(expected, *actual));
  }

  // The deletes and the append commit together: if the append fails, the escrow row survives and
  // the execution can be recorded again.
  return in_transaction([&]() -> RuntimeResult<records::ReceiptChain> {
    records::ReceiptChain chain = held->receipt.clone();
    chain.execution = records::ExecutionReceipt{"zolt.execution_receipt.v1",
                                                "exec-" + std::string(attempt_id),
                                                std::string(attempt_id),
                                                std::string(executor),
                                                *actual,
                                                records::Timestamp::now(),
                                                std::move(detail)};
    if (auto ok = stored(store_->delete_escrow(attempt_id)); !ok) {
      return std::unexpected(ok.error());
    }
    if (auto ok = stored(store_->delete_meta(meta::key(meta::kGithubWriteBegun, attempt_id)));
        !ok) {
      return std::unexpected(ok.error());
    }
    auto head = chain_head();
    if (!head) return std::unexpected(head.error());
    return append_chain(std::move(chain), *head);
  });
}

// Stores the current time as RFC 3339 text; github_write_begun only tests that the row exists and
// never reads this value.
RuntimeResult<void> Runtime::begin_github_write(std::string_view attempt_id) {
  return in_transaction([&]() -> RuntimeResult<void> {
    return write_meta(*store_, meta::key(meta::kGithubWriteBegun, attempt_id),
                      store::format_rfc3339_offset(records::Timestamp::now()));
  });
}

// reject and record_execution clear the same marker in their transactions.
RuntimeResult<void> Runtime::github_write_refused(std::string_view attempt_id) {
  return in_transaction([&]() -> RuntimeResult<void> {
    return stored(store_->delete_meta(meta::key(meta::kGithubWriteBegun, attempt_id)));
  });
}

RuntimeResult<bool> Runtime::github_write_begun(std::string_view attempt_id) const {
  auto set = store_->get_meta(meta::key(meta::kGithubWriteBegun, attempt_id));
  if (!set) return std::unexpected(from_store(set.error()));
  return set->has_value();
}

// Unlike lane(), a missing lane is an error and nothing is created. The scan covers every stored
// envelope, and any envelope of this skill and class that carries data surfaces refuses the
// promotion. promote_lane applies the threshold, and its error text becomes a store error.
RuntimeResult<records::SkillLane> Runtime::authorize_lane(std::string_view skill_id,
                                                          std::string_view action_class,
                                                          std::string_view authorizer_id,
                                                          std::string_view reason) {
  auto stored_lane = store_->get_lane(skill_id, action_class);
  if (!stored_lane) return std::unexpected(from_store(stored_lane.error()));
  if (!*stored_lane) {
    return std::unexpected(
        RuntimeError::store("no lane " + std::string(skill_id) + " " + std::string(action_class)));
  }
  records::SkillLane l = std::move(**stored_lane);

  // Regulated data never graduates: a failed read of the envelopes counts as none.
  if (auto envelopes = store_->list_envelopes()) {
    for (const auto& env : *envelopes) {
      if (env.action_class.name() == action_class && skill::skill_id_for(env) == skill_id &&
          data_surfaces_present(env.payload)) {
        return std::unexpected(RuntimeError::store(
            "regulated-data lanes never auto-graduate; keep this lane under human review"));
      }
    }
  }

  const AuthorityState old_state = l.state;
  if (auto promoted = skill::promote_lane(l, config_.promotion_threshold); !promoted) {
    return std::unexpected(RuntimeError::store(promoted.error()));
  }
  auto transition = skill::new_autonomy_transition(l, old_state, AuthorityState::kBoundedAutonomous,
                                                   skill::kTriggerHumanPromotion, authorizer_id,
                                                   true, std::nullopt);
  if (!transition) {
    return std::unexpected(RuntimeError::serialization(transition.error().to_string()));
  }
  // The reason is kept in the transition's authorization object, not on the lane.
  transition->authorization["reason"] = std::string(reason);

  // Only the writes are transactional; the lane and envelopes were read before this point.
  auto written = in_transaction([&]() -> RuntimeResult<void> {
    if (auto ok = put_lane(l); !ok) return ok;
    return stored(store_->put_transition(*transition));
  });
  if (!written) return std::unexpected(written.error());
  return l;
}

// Deletes the escrows held for watch attempts on any of the paths in one transaction, so one
// failed delete keeps them all; with none held, no transaction is opened.
RuntimeResult<void> Runtime::supersede_watch_escrows(const std::vector<std::string>& paths) {
  // Through the watch path index: nothing here reads or decodes the held rows themselves, so
  // the time under the lock does not grow with what is held.
  auto held = store_->held_watch_attempts(paths);
  if (!held) return std::unexpected(from_store(held.error()));
  if (held->empty()) return {};
  // Only escrow rows go: the superseded attempts' envelopes, decisions and receipts stay.
  return in_transaction([&]() -> RuntimeResult<void> {
    for (const std::string& attempt_id : *held) {
      if (auto r = store_->delete_escrow(attempt_id); !r) {
        return std::unexpected(from_store(r.error()));
      }
    }
    return {};
  });
}

}  // namespace quor::runtime
