#pragma once

#include "http/http.h"
#include "service/services.h"

// The deployment and connector views: built from the configuration on every request, no lock,
// always 200.
namespace quor::api {

// GET /api/setup/mcp.
http::Response mcp_setup(const service::Services& services);

// GET /api/environment: the environment view in its declared key order.
http::Response get_environment(const service::Services& services);

}  // namespace quor::api
