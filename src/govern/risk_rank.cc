#include "govern/risk_rank.h"

#include <array>

namespace quor::govern {
namespace {

using records::ActionClass;

// Indexed by ActionClass::index(), in ActionClass order.
constexpr std::array<uint8_t, ActionClass::kCount> kRanks{
    0,   // read_files
    10,  // propose_patch
    10,  // open_pr
    20,  // docs_write
    30,  // test_write
    70,  // dependency_change
    35,  // boilerplate_write
    55,  // business_logic
    85,  // iam_change
    55,  // apply_patch_to_branch
    85,  // merge_to_protected_branch
    85,  // modify_github_actions
    90,  // secret_change
    90,  // deploy
    55,  // submit_pr_review
    50,  // merge_to_branch
    15,  // manage_issue_or_pr
    45,  // manage_release
    35,  // fork_repo
    30,  // manage_workflow_run
    88,  // modify_branch_protection
    85,  // trigger_workflow
    90,  // manage_webhook
    95,  // delete_or_transfer_repo
    0,   // connector_config
    0,   // computer_observe
    25,  // computer_interact
    40,  // computer_type
    75,  // computer_commit
    92,  // shell_remote_exec
    89,  // shell_credential_access
    94,  // shell_destructive
    35,  // shell_exec
};

}  // namespace

uint8_t class_risk_rank(ActionClass action_class) { return kRanks[action_class.index()]; }

}  // namespace quor::govern
