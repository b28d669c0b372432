/*
 * Creates skill lanes and moves them between authority states. A new lane starts in Observe, and
 * promote_lane checks its gates before setting bounded autonomy. new_autonomy_transition builds
 * the record of a state change, with a digest over the fields that identify it.
 */
#include "skill/lanes.h"

#include <algorithm>

#include "canonical/canonical.h"
#include "util/random.h"

namespace quor::skill {

using canonical::Json;
using records::ActionClass;
using records::AuthorityState;

bool never_graduates(ActionClass action_class) {
  // Linear search over the fixed list of classes barred from autonomy.
  return std::find(kNeverGraduateClasses.begin(), kNeverGraduateClasses.end(), action_class) !=
         kNeverGraduateClasses.end();
}

std::string skill_id_for(const records::CanonicalActionEnvelope& envelope) {
  return records::envelope_skill_id(envelope);
}

records::SkillLane new_skill_lane(std::string skill_id, ActionClass action_class) {
  records::SkillLane lane;
  lane.skill_id = std::move(skill_id);
  lane.action_class = std::string(action_class.name());
  lane.state = AuthorityState::kObserve;
  return lane;
}

// Gates run in order: barred class, then approval count, then revoked state. A revoked lane with
// too few approvals therefore reports the count, e.g. threshold 5 and 3 approvals gives "need 5
// clean exact-payload approvals; have 3".
std::expected<void, std::string> promote_lane(records::SkillLane& lane, uint32_t threshold) {
  // An unknown class name passes the first gate.
  if (auto cls = ActionClass::from_name(lane.action_class); cls && never_graduates(*cls)) {
    return std::unexpected(
        "this class cannot be authorized for autonomous writes; keep Protect on");
  }
  if (lane.clean_approvals < threshold) {
    return std::unexpected("need " + std::to_string(threshold) +
                           " clean exact-payload approvals; have " +
                           std::to_string(lane.clean_approvals));
  }
  if (lane.state == AuthorityState::kRevoked) {
    return std::unexpected("revoked lanes cannot self-heal");
  }
  // The lane is changed only after every gate passes; a refusal leaves it untouched.
  lane.state = AuthorityState::kBoundedAutonomous;
  lane.promotion_eligible = false;
  return {};
}

std::expected<records::AutonomyTransition, canonical::JsonError> new_autonomy_transition(
    const records::SkillLane& lane, AuthorityState from, AuthorityState to,
    std::string_view trigger, std::optional<std::string_view> authorizer_id, bool authorized,
    std::optional<std::string_view> receipt_digest) {
  records::AutonomyTransition t;
  t.schema = "zolt.transition/v1";
  // A fresh random id per call, so two transitions of the same lane and states get different ids
  // and different digests.
  t.transition_id = "tr-" + util::uuid_v4();
  t.skill_ref = records::SkillRef{lane.skill_id, "0.1.0"};
  t.action_class = lane.action_class;
  t.from_state = from;
  t.to_state = to;
  t.evidence["trigger"] = std::string(trigger);
  if (receipt_digest) t.evidence["receipt_digest"] = std::string(*receipt_digest);
  // The approval count at the moment the record is built, not at the time of the change it
  // reports.
  t.evidence["clean_approvals"] = uint64_t{lane.clean_approvals};
  t.authorization["authorized"] = authorized;
  if (authorizer_id) t.authorization["authorizer_id"] = std::string(*authorizer_id);
  t.scope["effect"] = "single_action_class";
  t.status = "active";
  t.occurred_at = records::Timestamp::now();

  // The digest covers only these six fields; evidence, authorization, scope, status and timestamp
  // are outside it.
  Json integrity_input = Json::object();
  integrity_input["transition_id"] = t.transition_id;
  integrity_input["skill_id"] = lane.skill_id;
  integrity_input["action_class"] = lane.action_class;
  integrity_input["from_state"] = std::string(from.name());
  integrity_input["to_state"] = std::string(to.name());
  integrity_input["trigger"] = std::string(trigger);
  t.integrity["transition_digest"] = canonical::digest_value(integrity_input);
  return t;
}

}  // namespace quor::skill
