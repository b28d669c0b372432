#pragma once

#include <functional>

#include "http/basic_auth.h"
#include "http/http.h"
#include "http/router.h"

namespace quor::main {

// GET /healthz: the liveness probe. Always 200 {"service":"quor-action-gateway","status":"ok"};
// takes no lock and reads nothing, so it answers while the store is busy or down; answered on
// the server's I/O thread.
http::Response healthz(http::Request& request);

// GET /, /demo/stage and /demo/console: the operator dashboard and the two demonstration pages,
// the same bytes and headers on every request; answered on the server's I/O thread.
http::Response dashboard_page(http::Request& request);
http::Response demo_stage_page(http::Request& request);
http::Response demo_console_page(http::Request& request);

// Registers the API routes; given the router after the process's own routes.
using RouteRegistrar = std::function<void(http::Router&)>;

// The gateway's router: its own routes, then those of `add_api_routes`, all behind Basic
// authentication as configured (which also covers the 404 and 405 answers).
http::Router build_router(const http::BasicAuthConfig& auth, const RouteRegistrar& add_api_routes);

}  // namespace quor::main
