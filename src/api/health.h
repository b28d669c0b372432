#pragma once

#include <string_view>

#include "http/http.h"
#include "service/services.h"

namespace quor::api {

// GET /readyz: 200 {"status":"ready"} when the store answers its probe, else 503 with the
// error and "not_ready".
http::Response readyz(service::Services& services);

// GET /api/capture/health?project_id=...&canary_id=...: whether the folder watch recorded a
// capture canary (of the project, else the latest of any), and whether it is the one named.
// A query that names either key twice is refused 400 before the lock.
http::Response capture_health(service::Services& services, std::string_view query);

// GET /api/evidence/export: the evidence document, 200, its body streamed; 500 naming an
// unreadable row, 503 when too many exports run or the store cannot begin a snapshot.
http::Response export_evidence(service::Services& services);

}  // namespace quor::api
