#pragma once

#include <string_view>

#include "api/request_records.h"
#include "main/app_state.h"
#include "main/http.h"

// Read routes over an attempt's captured payload.
namespace quor::api {

inline constexpr std::string_view kExportRefused =
    "operator payload export is disabled or missing an operator and reason";

// QUOR_ALLOW_PAYLOAD_EXPORT, read at every export, untrimmed: "1" or "true" in any letter case.
bool payload_export_enabled();

// GET /api/reviews/:attempt_id/payload: the escrowed envelope and the payload digest an
// approval must match (200), or 404 with the escrow lookup's error.
gateway::Response get_review_payload(const gateway::AppState& state, std::string_view attempt_id);

// POST /api/payloads/:attempt_id/export: the stored envelope of any attempt, only with the
// switch on and a named operator and reason (else 403, before the lock). The audit record is
// written before the payload leaves: 500 and no payload when it cannot be written; 404 when no
// envelope is stored.
gateway::Response export_payload(const gateway::AppState& state, std::string_view attempt_id,
                                 const PayloadExportRequest& request);

}  // namespace quor::api
