#pragma once

#include <functional>

#include "main/http.h"
#include "main/router.h"

namespace quor::gateway {

// GET /healthz: the liveness probe. Always 200 {"service":"quor-action-gateway","status":"ok"};
// takes no lock and reads nothing, so it answers while the store is busy or down.
Response healthz(Request& request);

// Registers the API routes; given the router after the process's own routes.
using RouteRegistrar = std::function<void(Router&)>;

// The gateway's router: its own routes, then those of `add_api_routes`, all behind basic_auth
// (which also covers the 404 and 405 answers).
Router build_router(const RouteRegistrar& add_api_routes);

}  // namespace quor::gateway
