/*
 * Builds the default governance policy from a fixed table that gives each action class one of five
 * rule combinations, and looks rules up by class name. default_policy turns each table entry's
 * enum value into its snake_case name through ActionClass::name() and stores it in the policy's
 * map, so rule_for finds rules by that name. A name missing from the map yields nullptr.
 */
#include "govern/policy.h"

#include <array>
#include <utility>

#include "records/enums.h"

namespace quor::govern {
namespace {

using records::ActionClass;

// The five combinations that occur (requires_review, autonomous_ok, block, tier).
constexpr PolicyRule kFreeTier3{false, true, false, 3};
// The two free rules need no review and are never blocked; they differ only in tier.
constexpr PolicyRule kFreeTier1{false, true, false, 1};
constexpr PolicyRule kReviewTier2{true, false, false, 2};
constexpr PolicyRule kReviewTier1{true, false, false, 1};
// This is the only combination with block set and the only one at tier 4. requires_review is also
// true here, which also decides whether a PolicyDecision gets an expiry.
constexpr PolicyRule kBlocked{true, false, true, 4};

// The default rules in ActionClass order; the array's size pins one rule per class.
constexpr std::array<std::pair<ActionClass::Value, PolicyRule>, ActionClass::kCount> kRules{{
    {ActionClass::kReadFiles, kFreeTier3},
    {ActionClass::kProposePatch, kFreeTier1},
    {ActionClass::kOpenPr, kReviewTier2},
    {ActionClass::kDocsWrite, kReviewTier2},
    {ActionClass::kTestWrite, kReviewTier2},
    {ActionClass::kDependencyChange, kReviewTier1},
    {ActionClass::kBoilerplateWrite, kReviewTier2},
    {ActionClass::kBusinessLogic, kReviewTier2},
    {ActionClass::kIamChange, kReviewTier1},
    {ActionClass::kApplyPatchToBranch, kReviewTier2},
    {ActionClass::kMergeToProtectedBranch, kReviewTier2},
    {ActionClass::kModifyGithubActions, kReviewTier1},
    {ActionClass::kSecretChange, kBlocked},
    {ActionClass::kDeploy, kBlocked},
    {ActionClass::kSubmitPrReview, kReviewTier2},
    {ActionClass::kMergeToBranch, kReviewTier2},
    {ActionClass::kManageIssueOrPr, kReviewTier2},
    {ActionClass::kManageRelease, kReviewTier1},
    {ActionClass::kForkRepo, kReviewTier1},
    {ActionClass::kManageWorkflowRun, kReviewTier2},
    {ActionClass::kModifyBranchProtection, kReviewTier1},
    {ActionClass::kTriggerWorkflow, kReviewTier1},
    {ActionClass::kManageWebhook, kBlocked},
    {ActionClass::kDeleteOrTransferRepo, kBlocked},
    {ActionClass::kConnectorConfig, kFreeTier3},
    {ActionClass::kComputerObserve, kFreeTier3},
    {ActionClass::kComputerInteract, kReviewTier2},
    {ActionClass::kComputerType, kReviewTier1},
    {ActionClass::kComputerCommit, kReviewTier2},
    {ActionClass::kShellRemoteExec, kBlocked},
    {ActionClass::kShellCredentialAccess, kReviewTier1},
    {ActionClass::kShellDestructive, kReviewTier1},
    {ActionClass::kShellExec, kReviewTier2},
}};

}  // namespace

// std::less<> lets find take the string_view without building a std::string key. The returned
// pointer lives as long as this Policy's map.
const PolicyRule* Policy::rule_for(std::string_view class_name) const {
  const auto it = rules.find(class_name);
  return it == rules.end() ? nullptr : &it->second;
}

Policy default_policy() {
  Policy policy;
  policy.policy_id = std::string(kDefaultPolicyId);
  policy.policy_version = std::string(kDefaultPolicyVersion);
  // The map orders entries by name bytes, not table order. If two enum values gave the same name,
  // emplace would keep the first rule.
  for (const auto& [value, rule] : kRules) {
    policy.rules.emplace(std::string(ActionClass(value).name()), rule);
  }
  return policy;
}

}  // namespace quor::govern
