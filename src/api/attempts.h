#pragma once

#include "api/request_records.h"
#include "http/http.h"
#include "records/envelope.h"
#include "service/services.h"

// The two doors through which an attempt is decided over HTTP: a raw tool call from an agent
// hook or the MCP connector (POST /v1/write-attempts), and a complete envelope chosen by the
// client (POST /api/attempts).
namespace quor::api {

// POST /v1/write-attempts: 200 with the disposition, the lane, the receipt digest and the
// review link (keys sorted), or 400.
http::Response submit_write_attempt(service::Services& services, WriteAttemptRequest request);

// POST /api/attempts: 201 with the whole decision (keys sorted at every level), or 400.
http::Response submit_attempt(service::Services& services,
                              records::CanonicalActionEnvelope envelope);

}  // namespace quor::api
