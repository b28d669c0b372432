#pragma once

#include "http/router.h"
#include "service/services.h"

namespace quor::api {

// Adds the operator API's routes to the gateway's router. Each body route reads its record
// first (refusing a body that does not fit it) and only then calls its handler. The handlers
// keep a reference to `services`, which must outlive the router.
void register_routes(http::Router& router, service::Services& services);

}  // namespace quor::api
