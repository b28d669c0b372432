#pragma once

#include "canonical/json.h"
#include "records/decision.h"
#include "records/envelope.h"

// Publishing decisions as GitHub check runs from the two intake routes.
namespace quor::api {

// QUOR_GITHUB_CHECKS, read afresh: "1" or "true" in any letter case, untrimmed.
bool decision_checks_enabled();

// Publishes the decision as a check run and gives GitHub's answer, or null when publishing
// failed (GitHub not configured included). Blocks on GitHub: callers that hold the runtime
// lock hold it across the call.
records::Json publish_check_or_null(const records::CanonicalActionEnvelope& envelope,
                                    const records::GatewayDecision& decision);

}  // namespace quor::api
