#pragma once

#include <string_view>

#include "main/app_state.h"
#include "main/http.h"

namespace quor::api {

// GET /readyz: 200 {"status":"ready"} when the store answers its probe, else 503 with the
// error and "not_ready". Holds the runtime lock for the probe, so it waits behind a long
// decision.
gateway::Response readyz(const gateway::AppState& state);

// GET /api/capture/health?project_id=...&canary_id=...: whether the folder watch recorded a
// capture canary (of the project, else the latest of any), and whether it is the one named.
// A query that names either key twice is refused 400 before the lock.
gateway::Response capture_health(const gateway::AppState& state, std::string_view query);

}  // namespace quor::api
