#include "service/reviews.h"

#include <utility>

#include "github/execution.h"
#include "records/decision.h"
#include "service/github_access.h"
#include "util/log.h"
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

// The envelope a review acts on: the stored one, else the one held in escrow; the envelope
// lookup's own error is dropped in favour of the escrow's.
runtime::RuntimeResult<records::CanonicalActionEnvelope> reviewed_envelope(
    const runtime::Runtime& rt, std::string_view attempt_id) {
  if (auto stored = rt.envelope(attempt_id)) return std::move(*stored);
  auto held = rt.escrow(attempt_id);
  if (!held) return std::unexpected(held.error());
  return std::move(held->envelope);
}

// An approval of a write kept after GitHub took it: recorded now, or answered with the
// execution recorded since. No GitHub call.
Approval approve_kept(Services& services, std::string_view attempt_id,
                      UnrecordedWrites::Write kept) {
  Approval approval;
  if (!kept.execution) {
    auto executed = record_kept_write(services, attempt_id, kept);
    if (!executed) {
      approval.status = Approval::Status::kExecutionUnrecorded;
      approval.review = std::move(kept.review);
      approval.error = std::move(executed.error().message);
      return approval;
    }
    kept.execution = std::move(*executed);
  }
  approval.status = Approval::Status::kReleased;
  approval.review = std::move(kept.review);
  approval.github = std::move(kept.github);
  approval.execution = std::move(kept.execution);
  return approval;
}

}  // namespace

std::string written_on_github(std::string_view attempt_id) {
  return "attempt " + std::string(attempt_id) +
         " was already written on GitHub; it cannot be rejected";
}

ServiceResult<records::ReceiptChain> record_kept_write(Services& services,
                                                       std::string_view attempt_id,
                                                       const UnrecordedWrites::Write& write) {
  auto executed = services.runtime.with([&](runtime::Runtime& rt) {
    return rt.record_execution(attempt_id, kGithubExecutor, write.envelope, write.github);
  });
  if (!executed) {
    if (executed.error().kind() == govern::RuntimeError::Kind::kEscrowNotFound) {
      services.unrecorded_writes.drop(attempt_id);
    }
    return std::unexpected(step_failed(executed.error()));
  }
  services.unrecorded_writes.recorded(attempt_id, executed->clone());
  return std::move(*executed);
}

ServiceResult<Approval> approve_attempt(Services& services, std::string_view attempt_id,
                                        const ReviewInput& input) {
  if (auto keys = check_keys({{"attempt_id", attempt_id}}); !keys) {
    return std::unexpected(keys.error());
  }
  auto claim = services.claims.try_claim(attempt_id);
  if (!claim) return std::unexpected(not_held(attempt_id));
  if (auto kept = services.unrecorded_writes.find(attempt_id)) {
    return approve_kept(services, attempt_id, std::move(*kept));
  }

  Approval approval;
  records::CanonicalActionEnvelope envelope;
  std::optional<std::string> offered_token;
  github::Release release = github::Release::kWrite;
  {
    auto rt = services.runtime.lock();
    auto reviewed = reviewed_envelope(*rt, attempt_id);
    if (!reviewed) return std::unexpected(ServiceError::from(reviewed.error()));
    envelope = std::move(*reviewed);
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
    // A hold marked by an earlier approval may be on GitHub already: looked for first.
    auto begun = rt->github_write_begun(attempt_id);
    if (!begun) return std::unexpected(step_failed(begun.error()));
    if (*begun) release = github::Release::kLookFirst;
    offered_token = development_token(*rt, services.config);
  }

  // The mark is committed just before the request that writes is sent, never for a write that
  // sends nothing, so that a hold GitHub never saw stays free to be rejected.
  std::optional<ServiceError> unmarked;
  const github::BeforeWrite mark = [&]() -> std::expected<void, std::string> {
    if (release == github::Release::kLookFirst) return {};
    auto marked = services.runtime.with(
        [&](runtime::Runtime& rt) { return rt.begin_github_write(attempt_id); });
    if (!marked) {
      unmarked = step_failed(marked.error());
      return std::unexpected(unmarked->message);
    }
    return {};
  };
  // The write runs without the runtime lock; the claim keeps other reviews off this attempt.
  auto written = github::execute_github_release(services.config.github, offered_token, envelope,
                                                release, mark);
  if (!written) {
    if (unmarked) return std::unexpected(std::move(*unmarked));
    if (written.error().write == github::WriteSent::kRefused) {
      // GitHub refused the request itself: nothing is on GitHub to look for, and the hold may be
      // rejected again without asking it.
      auto cleared = services.runtime.with(
          [&](runtime::Runtime& rt) { return rt.github_write_refused(attempt_id); });
      if (!cleared) {
        util::log_line("GitHub refused the write of attempt " + std::string(attempt_id) +
                       ", but its mark could not be removed (" + cleared.error().to_string() +
                       "); a rejection asks GitHub first");
      }
    }
    approval.status = Approval::Status::kWaitingForGithub;
    approval.error = std::move(written.error().text);
    return approval;
  }

  auto executed = services.runtime.with([&](runtime::Runtime& rt) {
    return rt.record_execution(attempt_id, kGithubExecutor, envelope, *written);
  });
  if (!executed) {
    // The write on GitHub has happened; the caller still gets the approved chain. Kept, it is
    // recorded as soon as the store answers and never written again.
    approval.status = Approval::Status::kExecutionUnrecorded;
    approval.error = executed.error().to_string();
    if (executed.error().kind() != govern::RuntimeError::Kind::kEscrowNotFound) {
      services.unrecorded_writes.keep(
          std::string(attempt_id),
          UnrecordedWrites::Write{std::move(envelope), approval.review.clone(), *written, {}});
      util::log_line("GitHub write of attempt " + std::string(attempt_id) +
                     " kept: its execution record could not be stored (" + *approval.error +
                     "); it is recorded once the store answers");
    }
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
  // A kept write is on GitHub whoever holds the claim (the recording thread, for one): asked
  // before the claim, and again once it is held, as an approval may have kept it in between.
  const auto kept_unrecorded = [&] {
    auto kept = services.unrecorded_writes.find(attempt_id);
    return kept && !kept->execution;
  };
  if (kept_unrecorded()) {
    return std::unexpected(ServiceError::conflict(written_on_github(attempt_id)));
  }
  auto claim = services.claims.try_claim(attempt_id);
  if (!claim) return std::unexpected(not_held(attempt_id));
  if (kept_unrecorded()) {
    return std::unexpected(ServiceError::conflict(written_on_github(attempt_id)));
  }

  const auto reject = [&](runtime::Runtime& rt) -> ServiceResult<records::ReceiptChain> {
    auto rejected = rt.reject(attempt_id, input.reviewer_id, input.reason);
    if (!rejected) return std::unexpected(ServiceError::from(rejected.error()));
    return std::move(*rejected);
  };
  // A write that began without a record (its answer lost, or the gateway stopped meanwhile)
  // may be on GitHub: asked there, without the runtime lock, before the hold may go.
  records::CanonicalActionEnvelope envelope;
  std::optional<std::string> offered_token;
  {
    auto rt = services.runtime.lock();
    auto begun = rt->github_write_begun(attempt_id);
    if (!begun) return std::unexpected(ServiceError::from(begun.error()));
    if (!*begun) return reject(*rt);
    auto reviewed = reviewed_envelope(*rt, attempt_id);
    if (!reviewed) return std::unexpected(ServiceError::from(reviewed.error()));
    envelope = std::move(*reviewed);
    offered_token = development_token(*rt, services.config);
  }
  auto found = github::find_github_release(services.config.github, offered_token, envelope);
  if (!found) {
    return std::unexpected(ServiceError::unavailable(
        "GitHub could not tell whether attempt " + std::string(attempt_id) +
        " was written: " + found.error() + "; it cannot be rejected until it can"));
  }
  if (*found) return std::unexpected(ServiceError::conflict(written_on_github(attempt_id)));
  return services.runtime.with(reject);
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
