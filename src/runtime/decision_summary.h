#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/enums.h"
#include "records/envelope.h"
#include "records/skill.h"

namespace quor::runtime {

// One or two plain-English sentences for a decision: what was attempted, where, and what the
// gateway did, with the lane's track record; a sentence more naming `not_followed`, the declared
// paths that could not be followed on disk and were decided by their text. Pure; cannot fail.
std::string decision_summary(const records::CanonicalActionEnvelope& envelope,
                             const records::SkillLane& lane, records::GatewayMode mode,
                             bool is_protected, records::DecisionStatus status,
                             std::optional<records::DecisionStatus> advisory,
                             const std::vector<std::string>& not_followed = {});

}  // namespace quor::runtime
