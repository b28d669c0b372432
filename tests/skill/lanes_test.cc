/*
 * Checks, for every action class, that never_graduates holds for exactly thirteen named classes. A
 * lane with 100 clean approvals is promoted for every other class and ends in bounded autonomy.
 * For the named classes, promotion is refused with a fixed message and the lane stays in observe.
 */
#include "skill/lanes.h"

#include <gtest/gtest.h>

#include <set>
#include <string_view>

namespace quor::skill {
namespace {

using records::ActionClass;
using records::AuthorityState;

// Promotion is refused for exactly these classes, whatever the lane's track record.
TEST(NeverGraduate, ExactlyTheThirteenClassesAreRefusedPromotion) {
  const std::set<std::string_view> kNever = {"iam_change",
                                             "merge_to_protected_branch",
                                             "modify_github_actions",
                                             "secret_change",
                                             "deploy",
                                             "modify_branch_protection",
                                             "trigger_workflow",
                                             "manage_webhook",
                                             "delete_or_transfer_repo",
                                             "computer_commit",
                                             "shell_remote_exec",
                                             "shell_credential_access",
                                             "shell_destructive"};
  // Iterating all classes means any class added later must be promotable unless its name joins
  // kNever.
  for (ActionClass c : ActionClass::all()) {
    SCOPED_TRACE(c.name());
    const bool never = kNever.contains(c.name());
    EXPECT_EQ(never_graduates(c), never);
    records::SkillLane lane = new_skill_lane("repo:acme/app", c);
    // With 100 clean approvals the track record is not what stops promotion; refusal rests on the
    // class alone.
    lane.clean_approvals = 100;
    const auto promoted = promote_lane(lane, 3);
    EXPECT_EQ(promoted.has_value(), !never);
    if (never) {
      EXPECT_EQ(promoted.error(),
                "this class cannot be authorized for autonomous writes; keep Protect on");
      // promote_lane changes the lane it is given, so a refused promotion leaves its state at
      // observe.
      EXPECT_EQ(lane.state, AuthorityState::kObserve);
    } else {
      EXPECT_EQ(lane.state, AuthorityState::kBoundedAutonomous);
    }
  }
}

}  // namespace
}  // namespace quor::skill
