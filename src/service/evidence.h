#pragma once

#include <string_view>

#include "canonical/json.h"
#include "records/decision.h"
#include "service/error.h"
#include "service/services.h"

namespace quor::service {

inline constexpr std::string_view kEvidenceSchema = "zolt.evidence_export.v1";

// A held write as the export shows it: its review link, release mode and chain, never its
// envelope.
canonical::Json evidence_review_item(const records::EscrowRecord& record);

// The evidence document an auditor checks the gateway's decisions against: every decision,
// receipt chain, lane and transition, the pending reviews and each project's mode and
// protected classes, keys sorted at every level. Read in one lock span, so the document is a
// consistent snapshot. An audit record is never exported incomplete: a failed read, or a row
// that does not read, fails the export (internal) naming the table and the row.
ServiceResult<canonical::Json> export_evidence(Services& services);

}  // namespace quor::service
