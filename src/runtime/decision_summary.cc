/*
 * Turns one gateway decision into the text shown for it. It opens with the action class and its
 * target, adds a sentence when declared paths could not be followed, and closes with one sentence
 * picked from mode, protection and status. Under Enforce, or for a protected class, the real
 * status picks that sentence. Otherwise the advisory status picks it, and a missing advisory reads
 * as allowed.
 */
#include "runtime/decision_summary.h"

#include "govern/tool_input.h"
#include "skill/lanes.h"

namespace quor::runtime {

using records::DecisionStatus;
using records::GatewayMode;

namespace {

// The suffix is empty only for exactly one, so 1 gives "1 clean approval" and 0 gives "0 rejects".
std::string plural(uint32_t n) { return n == 1 ? "" : "s"; }

// Two paths read "a, b". With no tool-call paths the target is the repo, or the resource scope
// when there is no repo.
std::string target_of(const records::CanonicalActionEnvelope& envelope) {
  const auto paths = govern::tool_call_paths(envelope.payload);
  if (paths.empty()) return envelope.repo ? *envelope.repo : envelope.resource_scope;
  std::string out;
  for (size_t i = 0; i < paths.size(); ++i) {
    if (i) out += ", ";
    out += paths[i];
  }
  return out;
}

}  // namespace

std::string decision_summary(const records::CanonicalActionEnvelope& envelope,
                             const records::SkillLane& lane, GatewayMode mode, bool is_protected,
                             DecisionStatus status, std::optional<DecisionStatus> advisory,
                             const std::vector<std::string>& not_followed) {
  const std::string label(envelope.action_class.label());
  std::string head = label + " to " + target_of(envelope) + ". ";
  if (!not_followed.empty()) {
    for (size_t i = 0; i < not_followed.size(); ++i) {
      if (i) head += ", ";
      head += not_followed[i];
    }
    head += not_followed.size() == 1
                ? " could not be followed on disk, so it was decided by its text. "
                : " could not be followed on disk, so they were decided by their text. ";
  }
  const std::string counts = std::to_string(lane.clean_approvals) + " clean approval" +
                             plural(lane.clean_approvals) + ", " + std::to_string(lane.rejects) +
                             " reject" + plural(lane.rejects) + " so far";
  // Added only to block sentences, for classes that never graduate whatever the counts say.
  const std::string never =
      skill::never_graduates(envelope.action_class)
          ? " " + label + " is never auto-approved, however clean its track record."
          : "";
  const std::string allowed = head + "Allowed at the current autonomy state (" + counts + ").";

  const bool enforce = mode == GatewayMode::kEnforce;
  // When both hold, Enforce decides the wording. A protected class in another mode gets the "this
  // room" sentences instead.
  if (enforce || is_protected) {
    switch (status.value()) {
      case DecisionStatus::kAllow:
        return allowed;
      case DecisionStatus::kReviewRequired:
        if (enforce) return head + "Held for your review before release (" + counts + ").";
        return head + "This room protects " + label +
               " specifically, so it's paused until you review it.";
      case DecisionStatus::kBlock:
        if (enforce) return head + "Blocked at the current autonomy state." + never;
        return head + "This room blocks " + label + " outright." + never;
    }
  }
  // Outside Enforce and unprotected, the actual status never chooses the text. Only the advisory
  // does, and an absent or allow advisory ends in the allowed sentence.
  switch (advisory.value_or(DecisionStatus::kAllow).value()) {
    case DecisionStatus::kReviewRequired:
      return head + "Protect would hold this for your review (" + counts +
             ") - Observe mode records but doesn't pause writes yet.";
    case DecisionStatus::kBlock:
      return head +
             "Protect would block this outright - Observe mode records but doesn't pause writes "
             "yet." +
             never;
    case DecisionStatus::kAllow:
      break;
  }
  return allowed;
}

}  // namespace quor::runtime
