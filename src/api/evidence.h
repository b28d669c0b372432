#pragma once

#include <string_view>

#include "main/app_state.h"
#include "main/http.h"
#include "records/decision.h"

// The evidence document an auditor checks the gateway's decisions against.
namespace quor::api {

inline constexpr std::string_view kEvidenceSchema = "zolt.evidence_export.v1";

// A held write as the export shows it: its review link, release mode and chain, never its
// envelope.
records::Json evidence_review_item(const records::EscrowRecord& record);

// GET /api/evidence/export: every decision, receipt chain, lane and transition, the pending
// reviews and each project's mode and protected classes, keys sorted at every level. One lock
// span, so the document is a consistent snapshot. Unreadable tables read as empty lists; the
// answer is always 200.
gateway::Response export_evidence(const gateway::AppState& state);

}  // namespace quor::api
