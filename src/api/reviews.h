#pragma once

#include <string_view>

#include "api/request_records.h"
#include "main/app_state.h"
#include "main/http.h"

// Settling an attempt held in escrow. Both routes hold the runtime lock for their whole run;
// approval keeps it across the GitHub write, so that the envelope approved, written and
// recorded as executed is one and the same.
namespace quor::api {

// Executor ids of the execution receipt.
inline constexpr std::string_view kGithubExecutor = "quor-github-app";
inline constexpr std::string_view kLocalExecutor = "quor-observe";

// POST /api/reviews/:attempt_id/approve. Answers 200 "released" (written on GitHub and
// recorded), 200 "approved_waiting_for_github" (the review stands, the write failed and stays
// in escrow for a retry), 200 "recorded" (the hold did not bind execution), or 400.
gateway::Response approve_review(const gateway::AppState& state, std::string_view attempt_id,
                                 const ReviewRequest& request);

// POST /api/reviews/:attempt_id/reject: 200 "rejected" with the chain, or 400.
gateway::Response reject_review(const gateway::AppState& state, std::string_view attempt_id,
                                const ReviewRequest& request);

}  // namespace quor::api
