#pragma once

#include "api/request_records.h"
#include "main/app_state.h"
#include "main/http.h"

namespace quor::api {

// POST /api/lanes/authorize: a human's authorisation of a lane's promotion to
// bounded_autonomous. Every rule is the Runtime's; 200 with the promoted lane, or 400 with the
// refusal. One lock span.
gateway::Response authorize_lane(const gateway::AppState& state, const AuthorizeRequest& request);

}  // namespace quor::api
