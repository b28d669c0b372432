/*
 * Turns one skill lane's counters into a view with a trust figure from 0 to 100, a tone word and
 * one sentence of advice, and averages trust across many such views. lane_advice copies the lane's
 * fields, asks never_graduate whether the class is in the mask, and computes trust. It then hands
 * the finished view to advise, whose checks run in a fixed order so that the first match wins.
 * weighted_trust reads only the trust and seen fields of views that lane_advice built.
 */
#include "control_plane/lane_advice.h"

#include <algorithm>
#include <array>

namespace quor::control_plane {
namespace {

constexpr std::array<std::string_view, 6> kRiskFamily = {
    "iam_change",
    "secret_change",
    "dependency_change",
    "modify_github_actions",
    "deploy",
    "merge_to_protected_branch",
};

// Ceiling on trust for any lane not in the bounded-autonomous state, so only that state can show
// figures above it.
constexpr int64_t kUngraduatedTrustCap = 88;

struct Advice {
  std::string_view tone;
  std::string_view recommendation;
};

// Order decides the tone: a never-graduate class wins over everything, then any mismatch or
// reject. So a bounded-autonomous lane with one reject still reads caution, not authorized.
Advice advise(const LaneView& view, uint32_t promotion_threshold) {
  if (view.never_graduate) {
    return {"protect", view.is_protected ? "Keep the brake on. This class does not graduate."
                                         : "Turn Protect on. This class should not fly without a "
                                           "human."};
  }
  if (view.mismatches > 0 || view.rejects > 0) {
    return {"caution", "This lane needed more human intervention. Keep Protect on."};
  }
  if (view.state == records::AuthorityState::kBoundedAutonomous) {
    return {"authorized", "A human authorized this lane."};
  }
  if (view.is_protected) return {"protect", "Brake is on. Writes wait for a signature."};
  if ((view.action_class == "iam_change" || view.action_class == "business_logic") &&
      view.seen > 0) {
    return {"caution", "Agent is mutating this class without a brake. Protect it."};
  }
  // Example: threshold 5, clean_approvals 3, not eligible gives watch if the skill has written in
  // this class, and idle if not. Reaching 5 approvals, or being marked eligible, falls through to
  // the final line.
  if (view.clean_approvals < promotion_threshold && !view.promotion_eligible) {
    if (view.seen > 0) return {"watch", "Keep watching. Do not authorize from counts alone."};
    return {"idle", "Watching. No agent writes in this class yet."};
  }
  return {"watch", "Clean history. A human can Authorize this lane if you want speed."};
}

}  // namespace

bool never_graduate(std::string_view action_class) {
  const auto found = records::ActionClass::from_name(action_class);
  if (!found) return false;
  const unsigned index = found->index();
  // Tested before the shift: shifting a 32-bit mask by 32 is undefined.
  return index < 32 && ((kNeverGraduateMask >> index) & 1u) != 0;
}

// Exact, case-sensitive match against the six names, found by a linear scan.
bool in_risk_family(std::string_view action_class) {
  return std::find(kRiskFamily.begin(), kRiskFamily.end(), action_class) != kRiskFamily.end();
}

LaneView lane_advice(const records::SkillLane& lane, uint64_t seen, uint64_t files,
                     bool is_protected, uint32_t promotion_threshold) {
  LaneView view;
  view.skill_id = lane.skill_id;
  view.action_class = lane.action_class;
  view.state = lane.state;
  view.clean_approvals = lane.clean_approvals;
  view.mismatches = lane.mismatches;
  view.rejects = lane.rejects;
  view.promotion_eligible = lane.promotion_eligible;
  view.seen = seen;
  view.files = files;
  view.is_protected = is_protected;
  view.never_graduate = never_graduate(lane.action_class);

  // 64-bit signed arithmetic throughout: 28 x a 32-bit counter does not fit in 32 bits, and a
  // wrapped product would read as a high trust.
  const int64_t counters = int64_t{lane.clean_approvals} + lane.mismatches + lane.rejects;
  // A lane with no decisions seen and all counters zero keeps trust empty, which weighted_trust
  // then skips. Example: 2 mismatches and 1 reject give 100 - 56 - 18 = 26. A clean ungraduated
  // lane gives 100, capped to 88. Enough mismatches drive the figure negative, and it is clamped
  // to 0.
  if (seen > 0 || counters > 0) {
    int64_t raw = 100 - 28 * int64_t{lane.mismatches} - 18 * int64_t{lane.rejects};
    if (lane.state != records::AuthorityState::kBoundedAutonomous) {
      raw = std::min(raw, kUngraduatedTrustCap);
    }
    view.trust = static_cast<uint8_t>(std::clamp<int64_t>(raw, 0, 100));
  }
  const Advice advice = advise(view, promotion_threshold);
  view.tone = advice.tone;
  view.recommendation = advice.recommendation;
  return view;
}

std::optional<uint8_t> weighted_trust(std::span<const LaneView> views) {
  // A weight is at most the number of decisions, so the sums stay far inside 64 bits.
  int64_t weighted = 0;
  int64_t weights = 0;
  for (const LaneView& view : views) {
    if (!view.trust) continue;
    // A lane with trust but no seen decisions still counts once. Example: trust 80 with seen 3 and
    // trust 50 with seen 0 give (240 + 50) / 4 = 72, rounded down.
    const int64_t weight = std::max<int64_t>(1, static_cast<int64_t>(view.seen));
    weighted += int64_t{*view.trust} * weight;
    weights += weight;
  }
  if (weights == 0) return std::nullopt;
  return static_cast<uint8_t>(weighted / weights);
}

}  // namespace quor::control_plane
