#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "records/chain.h"
#include "records/envelope.h"
#include "service/error.h"
#include "service/services.h"

// Settling an attempt held in escrow, and reading its captured payload.
//
// A review claims its attempt (AttemptClaims) for its whole run: while one review of an
// attempt runs, another review of it is answered as for an attempt that is not held. The
// runtime lock is taken only for the reads and the records, never across the GitHub write, so
// a slow GitHub holds up no other attempt. The envelope approved, written and recorded as
// executed is one and the same value.
namespace quor::service {

// Executor ids of the execution receipt.
inline constexpr std::string_view kGithubExecutor = "quor-github-app";
inline constexpr std::string_view kLocalExecutor = "quor-observe";

struct ReviewInput {
  std::string reviewer_id;  // recorded unchanged
  std::string reason;
};

struct Approval {
  enum class Status {
    kRecorded,            // the hold did not bind execution, or its write names no
                          // repository: a local step closed it
    kReleased,            // written on GitHub and recorded
    kWaitingForGithub,    // the review stands; the write failed and stays held for a retry
    kExecutionUnrecorded  // written on GitHub, but the execution record was refused
  };
  Status status = Status::kRecorded;
  records::ReceiptChain review;                    // the approved chain
  std::optional<records::ReceiptChain> execution;  // kReleased: the chain with the execution
  std::optional<canonical::Json> github;           // kReleased: the write's result
  std::optional<std::string> error;                // kWaitingForGithub, kExecutionUnrecorded
};

// Once the approval is stored, a failure to read the hold again or to record the local step is
// an unavailable error with the store's text (the hold stays, approved); approving it again
// then adds no second review and finishes the missing step.
//
// One approval writes on GitHub at most once. The write is marked in the store just before its
// request is sent (Runtime::begin_github_write; a write that sends nothing leaves no mark, and a
// request GitHub refuses with a 4xx removes it); a hold already marked is looked for on GitHub
// first (github::Release::kLookFirst), where only a write that names the attempt counts. A
// write GitHub took whose record the store refused is kept (UnrecordedWrites,
// kExecutionUnrecorded): the next approval records it, or answers with its execution once
// recorded, and makes no GitHub call.
ServiceResult<Approval> approve_attempt(Services& services, std::string_view attempt_id,
                                        const ReviewInput& input);

// The chain with the reject receipt. A hold whose write GitHub took is refused (conflict,
// written_on_github); one whose write request may have reached GitHub without a record (it is
// marked) is looked for on GitHub first, and when GitHub cannot be asked it is refused as
// unavailable.
ServiceResult<records::ReceiptChain> reject_attempt(Services& services, std::string_view attempt_id,
                                                    const ReviewInput& input);

// "attempt {id} was already written on GitHub; it cannot be rejected"
std::string written_on_github(std::string_view attempt_id);

// Records the execution of the write kept for `attempt_id` now; the caller holds the attempt's
// claim. On success the write stays kept as recorded; a hold that is gone drops it; any other
// failure leaves it kept and is the store's (unavailable).
ServiceResult<records::ReceiptChain> record_kept_write(Services& services,
                                                       std::string_view attempt_id,
                                                       const UnrecordedWrites::Write& write);

// The escrowed envelope and the payload digest an approval must match.
struct HeldPayload {
  records::CanonicalActionEnvelope envelope;
  std::string payload_digest;
};
// Not found: the escrow lookup's text.
ServiceResult<HeldPayload> held_payload(Services& services, std::string_view attempt_id);

inline constexpr std::string_view kExportRefused =
    "operator payload export is disabled or missing an operator and reason";

// The stored envelope of any attempt, only with the export switch on and a named operator and
// reason (else forbidden, before the lock). The audit record is written before the payload
// leaves: internal and no payload when it cannot be written; not found without an envelope.
ServiceResult<records::CanonicalActionEnvelope> export_payload(Services& services,
                                                               std::string_view attempt_id,
                                                               std::string_view operator_id,
                                                               std::string_view reason);

}  // namespace quor::service
