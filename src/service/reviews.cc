#include "service/reviews.h"

#include <utility>

#include "github/execution.h"
#include "records/decision.h"
#include "util/unicode.h"

namespace quor::service {
namespace {

ServiceError not_held(std::string_view attempt_id) {
  return ServiceError::from(govern::RuntimeError::escrow_not_found(std::string(attempt_id)));
}

// A step after the approval was stored: whatever its cause, the request was sound and the step
// is to be retried.
ServiceError step_failed(const govern::RuntimeError& error) {
  return ServiceError::from(error, ServiceError::Kind::kUnavailable);
}

}  // namespace

ServiceResult<Approval> approve_attempt(Services& services, std::string_view attempt_id,
                                        const ReviewInput& input) {
  if (auto keys = check_keys({{"attempt_id", attempt_id}}); !keys) {
    return std::unexpected(keys.error());
  }
  auto claim = services.claims.try_claim(attempt_id);
  if (!claim) return std::unexpected(not_held(attempt_id));

  Approval approval;
  records::CanonicalActionEnvelope envelope;
  std::optional<std::string> offered_token;
  {
    auto rt = services.runtime.lock();
    // The stored envelope, else the one held in escrow; the envelope lookup's own error is
    // dropped in favour of the escrow's.
    if (auto stored = rt->envelope(attempt_id)) {
      envelope = std::move(*stored);
    } else {
      auto held = rt->escrow(attempt_id);
      if (!held) return std::unexpected(ServiceError::from(held.error()));
      envelope = std::move(held->envelope);
    }
    auto approved = rt->approve(attempt_id, input.reviewer_id, input.reason, envelope);
    if (!approved) return std::unexpected(ServiceError::from(approved.error()));
    approval.review = std::move(*approved);

    // The approval is stored from here on: a failure of a later step is answered as the
    // store's (503), never as done, and the next approval finishes that step without a second
    // review. Without the hold read there is no knowing whether it goes to GitHub: no local
    // step may close it.
    auto held = rt->escrow(attempt_id);
    if (!held) return std::unexpected(step_failed(held.error()));
    // A write that names no owner/name repository has no GitHub target, so no retry could ever
    // release it: the approval closes it with the local step, as for a hold that binds no
    // execution.
    if (!records::releases_to_github(*held)) {
      auto recorded = rt->record_execution(attempt_id, kLocalExecutor, envelope, std::nullopt);
      if (!recorded) return std::unexpected(step_failed(recorded.error()));
      approval.status = Approval::Status::kRecorded;
      return approval;
    }
    offered_token = rt->github().token();
  }
  if (!offered_token) offered_token = services.config.github.fallback_token;

  // The write runs without the runtime lock; the claim keeps other reviews off this attempt.
  auto written = github::execute_github_release(services.config.github, offered_token, envelope);
  if (!written) {
    approval.status = Approval::Status::kWaitingForGithub;
    approval.error = std::move(written.error());
    return approval;
  }

  auto executed = services.runtime.with([&](runtime::Runtime& rt) {
    return rt.record_execution(attempt_id, kGithubExecutor, envelope, *written);
  });
  if (!executed) {
    // The write on GitHub has happened; the caller still gets the approved chain.
    approval.status = Approval::Status::kExecutionUnrecorded;
    approval.error = executed.error().to_string();
    return approval;
  }
  approval.status = Approval::Status::kReleased;
  approval.execution = std::move(*executed);
  approval.github = std::move(*written);
  return approval;
}

ServiceResult<records::ReceiptChain> reject_attempt(Services& services, std::string_view attempt_id,
                                                    const ReviewInput& input) {
  if (auto keys = check_keys({{"attempt_id", attempt_id}}); !keys) {
    return std::unexpected(keys.error());
  }
  auto claim = services.claims.try_claim(attempt_id);
  if (!claim) return std::unexpected(not_held(attempt_id));
  auto rejected = services.runtime.with(
      [&](runtime::Runtime& rt) { return rt.reject(attempt_id, input.reviewer_id, input.reason); });
  if (!rejected) return std::unexpected(ServiceError::from(rejected.error()));
  return std::move(*rejected);
}

ServiceResult<HeldPayload> held_payload(Services& services, std::string_view attempt_id) {
  if (auto keys = check_keys({{"attempt_id", attempt_id}}); !keys) {
    return std::unexpected(keys.error());
  }
  auto held = services.runtime.with([&](runtime::Runtime& rt) { return rt.escrow(attempt_id); });
  if (!held) {
    return std::unexpected(ServiceError::from(held.error(), ServiceError::Kind::kNotFound));
  }
  std::string digest = held->receipt.attempt.payload_digest;
  return HeldPayload{std::move(held->envelope), std::move(digest)};
}

ServiceResult<records::CanonicalActionEnvelope> export_payload(Services& services,
                                                               std::string_view attempt_id,
                                                               std::string_view operator_id,
                                                               std::string_view reason) {
  if (auto keys = check_keys({{"attempt_id", attempt_id}}); !keys) {
    return std::unexpected(keys.error());
  }
  if (!services.config.allow_payload_export || util::is_blank(operator_id) ||
      util::is_blank(reason)) {
    return std::unexpected(ServiceError::forbidden(std::string(kExportRefused)));
  }
  auto rt = services.runtime.lock();
  auto envelope = rt->envelope(attempt_id);
  if (!envelope) {
    return std::unexpected(ServiceError::from(envelope.error(), ServiceError::Kind::kNotFound));
  }
  if (auto audited = rt->capture().record_payload_export(attempt_id, operator_id, reason);
      !audited) {
    return std::unexpected(ServiceError::from(audited.error(), ServiceError::Kind::kInternal));
  }
  return std::move(*envelope);
}

}  // namespace quor::service
