#pragma once

#include <optional>
#include <string>

#include "records/enums.h"
#include "records/envelope.h"
#include "records/skill.h"

namespace quor::runtime {

// One or two plain-English sentences for a decision: what was attempted, where, and what the
// gateway did, with the lane's track record. Pure; cannot fail.
std::string decision_summary(const records::CanonicalActionEnvelope& envelope,
                             const records::SkillLane& lane, records::GatewayMode mode,
                             bool is_protected, records::DecisionStatus status,
                             std::optional<records::DecisionStatus> advisory);

}  // namespace quor::runtime
