#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json_reader.h"
#include "records/enums.h"
#include "records/envelope.h"
#include "records/skill.h"

namespace quor::skill {

// The 13 classes whose lanes never graduate to bounded autonomy.
inline constexpr std::array<records::ActionClass, 13> kNeverGraduateClasses = {
    records::ActionClass::kIamChange,
    records::ActionClass::kMergeToProtectedBranch,
    records::ActionClass::kModifyGithubActions,
    records::ActionClass::kSecretChange,
    records::ActionClass::kDeploy,
    records::ActionClass::kModifyBranchProtection,
    records::ActionClass::kTriggerWorkflow,
    records::ActionClass::kManageWebhook,
    records::ActionClass::kDeleteOrTransferRepo,
    records::ActionClass::kComputerCommit,
    records::ActionClass::kShellRemoteExec,
    records::ActionClass::kShellCredentialAccess,
    records::ActionClass::kShellDestructive,
};
bool never_graduates(records::ActionClass action_class);

// "repo:" + repo when the repo is present and not empty; the resource scope otherwise.
std::string skill_id_for(const records::CanonicalActionEnvelope& envelope);

// A lane seen for the first time: observe, every counter 0, not eligible.
records::SkillLane new_skill_lane(std::string skill_id, records::ActionClass action_class);

// Human promotion gate: on success the lane is bounded_autonomous and no longer eligible;
// otherwise the lane is unchanged and the refusal text says why.
std::expected<void, std::string> promote_lane(records::SkillLane& lane, uint32_t threshold);

inline constexpr std::string_view kTriggerCleanApproval = "clean_exact_payload_approval";
inline constexpr std::string_view kTriggerHumanReject = "human_reject";
inline constexpr std::string_view kTriggerPayloadMismatch = "payload_digest_mismatch";
inline constexpr std::string_view kTriggerHumanPromotion = "human_authorized_promotion";

// The record of one change of a lane's state; reads the lane after its counter update.
std::expected<records::AutonomyTransition, canonical::JsonError> new_autonomy_transition(
    const records::SkillLane& lane, records::AuthorityState from, records::AuthorityState to,
    std::string_view trigger, std::optional<std::string_view> authorizer_id, bool authorized,
    std::optional<std::string_view> receipt_digest);

// Counters are unsigned 32-bit and stop at the top instead of wrapping.
inline uint32_t saturating_increment(uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

}  // namespace quor::skill
