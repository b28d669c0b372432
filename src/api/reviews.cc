#include "api/reviews.h"

#include <optional>
#include <string>
#include <utility>

#include "github/execution.h"
#include "main/env.h"

namespace quor::api {

using records::Json;

gateway::Response approve_review(const gateway::AppState& state, std::string_view attempt_id,
                                 const ReviewRequest& request) {
  auto rt = state.runtime.lock();
  // The stored envelope, else the one held in escrow; the envelope lookup's own error is
  // dropped in favour of the escrow's.
  std::optional<records::CanonicalActionEnvelope> envelope;
  if (auto stored = rt->envelope(attempt_id)) {
    envelope = std::move(*stored);
  } else {
    auto held = rt->escrow(attempt_id);
    if (!held) return gateway::error_response(400, held.error().to_string());
    envelope = std::move(held->envelope);
  }

  auto approved = rt->approve(attempt_id, request.reviewer_id, request.reason, *envelope);
  if (!approved) return gateway::error_response(400, approved.error().to_string());

  auto held = rt->escrow(attempt_id);
  if (!held || !held->binds_execution) {
    // A local execution step closes the hold; its failure is not the reviewer's concern.
    (void)rt->record_execution(attempt_id, kLocalExecutor, *envelope, std::nullopt);
    Json answer = Json::object();
    answer["receipt"] = approved->to_value();
    answer["status"] = "recorded";
    return gateway::json_response(200, answer);
  }

  std::optional<std::string> token = rt->github_token();
  if (!token) token = gateway::github_token_from_env();
  auto written = github::execute_github_release(token, *envelope);
  if (!written) {
    Json answer = Json::object();
    answer["error"] = written.error();
    answer["review"] = approved->to_value();
    answer["status"] = "approved_waiting_for_github";
    return gateway::json_response(200, answer);
  }

  auto executed = rt->record_execution(attempt_id, kGithubExecutor, *envelope, *written);
  if (!executed) {
    // The write on GitHub has happened; the caller still gets the approved chain.
    Json answer = Json::object();
    answer["error"] = executed.error().to_string();
    answer["review"] = approved->to_value();
    return gateway::json_response(400, answer);
  }
  Json answer = Json::object();
  answer["github"] = std::move(*written);
  answer["receipt"] = executed->to_value();
  answer["status"] = "released";
  return gateway::json_response(200, answer);
}

gateway::Response reject_review(const gateway::AppState& state, std::string_view attempt_id,
                                const ReviewRequest& request) {
  auto rt = state.runtime.lock();
  auto rejected = rt->reject(attempt_id, request.reviewer_id, request.reason);
  if (!rejected) return gateway::error_response(400, rejected.error().to_string());
  Json answer = Json::object();
  answer["receipt"] = rejected->to_value();
  answer["status"] = "rejected";
  return gateway::json_response(200, answer);
}

}  // namespace quor::api
