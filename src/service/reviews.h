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
ServiceResult<Approval> approve_attempt(Services& services, std::string_view attempt_id,
                                        const ReviewInput& input);

// The chain with the reject receipt.
ServiceResult<records::ReceiptChain> reject_attempt(Services& services, std::string_view attempt_id,
                                                    const ReviewInput& input);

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
