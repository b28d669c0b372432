#pragma once

// Each lane with its advice (a trust figure, a tone word and one sentence), and the three
// families the lanes roll up into. Pure functions of what they are given.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "records/enums.h"
#include "records/skill.h"

namespace quor::control_plane {

// The lane's fields and its advice, in this declared order.
struct LaneView {
  std::string skill_id;
  std::string action_class;
  records::AuthorityState state;
  uint32_t clean_approvals = 0;
  uint32_t mismatches = 0;
  uint32_t rejects = 0;
  bool promotion_eligible = false;
  uint64_t seen = 0;             // in-scope decisions of this skill and class
  uint64_t files = 0;            // classified files of this class in the selected project
  std::optional<uint8_t> trust;  // 0..100; none when the lane has nothing to judge
  std::string_view tone;         // "protect", "caution", "authorized", "watch" or "idle"
  std::string_view recommendation;
  bool is_protected = false;  // "protected" in the answer
  bool never_graduate = false;
};

// Bit i set: the class of index i never graduates (indexes 0 to 31 only; shell_exec, index
// 32, lies outside the mask).
inline constexpr uint32_t kNeverGraduateMask = 0xF0F03D00u;

// The class named exactly `action_class` is in the never-graduate mask; a text that names no
// class never is.
bool never_graduate(std::string_view action_class);

// Exactly one of the classes iam_change, secret_change, dependency_change,
// modify_github_actions, deploy, merge_to_protected_branch.
bool in_risk_family(std::string_view action_class);

LaneView lane_advice(const records::SkillLane& lane, uint64_t seen, uint64_t files,
                     bool is_protected, uint32_t promotion_threshold);

// Over the views that have a trust, weighted by max(1, seen): sum(trust x weight) / sum(weight)
// rounded down; none when no view has a trust.
std::optional<uint8_t> weighted_trust(std::span<const LaneView> views);

}  // namespace quor::control_plane
