#pragma once

#include <string_view>

#include "api/request_records.h"
#include "http/http.h"
#include "service/services.h"

// Settling an attempt held in escrow, and reading its captured payload.
namespace quor::api {

// POST /api/reviews/:attempt_id/approve. Answers 200 "released" (written on GitHub and
// recorded), 200 "approved_waiting_for_github" (the review stands, the write failed and stays
// in escrow for a retry), 200 "recorded" (the hold has no GitHub target and its local step is
// recorded), 400, or 503 when a step after the stored approval failed (the hold stays approved;
// approving it again finishes that step, without a second review).
http::Response approve_review(service::Services& services, std::string_view attempt_id,
                              const ReviewRequest& request);

// POST /api/reviews/:attempt_id/reject: 200 "rejected" with the chain, or 400.
http::Response reject_review(service::Services& services, std::string_view attempt_id,
                             const ReviewRequest& request);

// GET /api/reviews/:attempt_id/payload: the escrowed envelope and the payload digest an
// approval must match (200), or 404 with the escrow lookup's error.
http::Response get_review_payload(service::Services& services, std::string_view attempt_id);

// POST /api/payloads/:attempt_id/export: the stored envelope of any attempt with the export
// switch on and a named operator and reason (else 403); 404 without an envelope; 500 when the
// audit record cannot be written.
http::Response export_payload(service::Services& services, std::string_view attempt_id,
                              const PayloadExportRequest& request);

}  // namespace quor::api
