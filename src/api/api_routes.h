#pragma once

#include "main/app_state.h"
#include "main/router.h"

namespace quor::api {

// Adds the operator API's routes to the gateway's router. Each body route reads its record
// first (refusing a body that does not fit it) and only then calls its handler. The handlers
// keep a copy of `state`, which shares the one runtime.
void register_routes(gateway::Router& router, const gateway::AppState& state);

}  // namespace quor::api
