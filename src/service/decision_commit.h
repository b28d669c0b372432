#pragma once

#include <optional>
#include <utility>

#include "runtime/shared_runtime.h"
#include "service/error.h"
#include "service/services.h"

// The one road by which a decision is written: the attempt is prepared before the runtime lock,
// and the evaluation runs as one piece of the group committer's next transaction, with the
// decisions queued at the same time, so they share one durable commit.
namespace quor::service {

// A piece's result and, when the group's commit failed (then nothing the piece wrote was kept),
// that failure as the use cases report it.
template <class T>
struct CommittedPiece {
  T result;
  std::optional<ServiceError> commit_failure;
};

// Runs `decide` (Runtime& -> T) in the group committer's next transaction and returns once that
// transaction is durable. `decide` may run more than once (SharedRuntime::with_group_commit):
// it starts afresh each time. `reads` names what it evaluates: the group reads the stored
// inputs of all its evaluations at once.
template <class F>
auto commit_decision(Services& services, F&& decide, std::optional<runtime::EvaluationKey> reads) {
  auto [result, commit_error] =
      services.runtime.with_group_commit(std::forward<F>(decide), std::move(reads));
  CommittedPiece<decltype(result)> piece{std::move(result), std::nullopt};
  if (commit_error) piece.commit_failure = ServiceError::from(runtime::from_store(*commit_error));
  return piece;
}

// The same for a piece that evaluates `prepared`.
template <class F>
auto commit_decision(Services& services, F&& decide,
                     const runtime::RuntimeResult<runtime::PreparedAttempt>& prepared) {
  std::optional<runtime::EvaluationKey> reads;
  if (prepared) reads = runtime::EvaluationKey::of(*prepared);
  return commit_decision(services, std::forward<F>(decide), std::move(reads));
}

}  // namespace quor::service
