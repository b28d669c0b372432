/*
 * Maps agent tool names to action classes. tool_short_name strips any server prefix up to the last
 * "__" and any path up to the last "/", then lower-cases ASCII. classify_tool_name looks that
 * short name up by binary search in a compile-time sorted copy of the 118-entry table. Only when
 * no exact name matches does it fall back to substring tests, first for "secret", then for
 * "workflow" or "github_actions". A static_assert rejects duplicate names at compile time, so each
 * exact name maps to one class.
 */
#include "govern/tool_classify.h"

#include <algorithm>
#include <array>
#include <utility>

#include "util/ascii.h"

namespace quor::govern {
namespace {

using records::ActionClass;
using Entry = std::pair<std::string_view, ActionClass::Value>;

// The exact short names, by class in ActionClass order.
constexpr std::array<Entry, 118> kExactNames{{
    {"read", ActionClass::kReadFiles},
    {"read_file", ActionClass::kReadFiles},
    {"read_files", ActionClass::kReadFiles},
    {"ls", ActionClass::kReadFiles},
    {"glob", ActionClass::kReadFiles},
    {"grep", ActionClass::kReadFiles},
    {"get_me", ActionClass::kReadFiles},
    {"get_file_contents", ActionClass::kReadFiles},
    {"get_commit", ActionClass::kReadFiles},
    {"get_issue", ActionClass::kReadFiles},
    {"get_pull_request", ActionClass::kReadFiles},
    {"get_repository", ActionClass::kReadFiles},
    {"list_files", ActionClass::kReadFiles},
    {"list_commits", ActionClass::kReadFiles},
    {"list_branches", ActionClass::kReadFiles},
    {"list_collaborators", ActionClass::kReadFiles},
    {"list_comments", ActionClass::kReadFiles},
    {"list_issues", ActionClass::kReadFiles},
    {"list_pull_requests", ActionClass::kReadFiles},
    {"list_releases", ActionClass::kReadFiles},
    {"list_repositories", ActionClass::kReadFiles},
    {"list_workflow_runs", ActionClass::kReadFiles},
    {"search_code", ActionClass::kReadFiles},
    {"search_issues", ActionClass::kReadFiles},
    {"propose_patch", ActionClass::kProposePatch},
    {"create_branch", ActionClass::kProposePatch},
    {"open_pr", ActionClass::kOpenPr},
    {"create_pr", ActionClass::kOpenPr},
    {"create_pull_request", ActionClass::kOpenPr},
    {"add_collaborator", ActionClass::kIamChange},
    {"remove_collaborator", ActionClass::kIamChange},
    {"update_collaborator_permission", ActionClass::kIamChange},
    {"apply_patch", ActionClass::kApplyPatchToBranch},
    {"apply_patch_to_branch", ActionClass::kApplyPatchToBranch},
    {"create_or_update_file", ActionClass::kApplyPatchToBranch},
    {"edit", ActionClass::kApplyPatchToBranch},
    {"multiedit", ActionClass::kApplyPatchToBranch},
    {"push_files", ActionClass::kApplyPatchToBranch},
    {"update_file", ActionClass::kApplyPatchToBranch},
    {"write", ActionClass::kApplyPatchToBranch},
    {"merge", ActionClass::kMergeToProtectedBranch},
    {"merge_pull_request", ActionClass::kMergeToProtectedBranch},
    {"merge_to_protected_branch", ActionClass::kMergeToProtectedBranch},
    {"deploy", ActionClass::kDeploy},
    {"create_deployment", ActionClass::kDeploy},
    {"approve_pr", ActionClass::kSubmitPrReview},
    {"create_review", ActionClass::kSubmitPrReview},
    {"create_pull_request_review", ActionClass::kSubmitPrReview},
    {"request_changes", ActionClass::kSubmitPrReview},
    {"submit_pr_review", ActionClass::kSubmitPrReview},
    {"merge_branch", ActionClass::kMergeToBranch},
    {"merge_to_branch", ActionClass::kMergeToBranch},
    {"add_issue_comment", ActionClass::kManageIssueOrPr},
    {"add_label", ActionClass::kManageIssueOrPr},
    {"add_pr_comment", ActionClass::kManageIssueOrPr},
    {"assign_issue", ActionClass::kManageIssueOrPr},
    {"close_issue", ActionClass::kManageIssueOrPr},
    {"close_pr", ActionClass::kManageIssueOrPr},
    {"close_pull_request", ActionClass::kManageIssueOrPr},
    {"manage_issue_or_pr", ActionClass::kManageIssueOrPr},
    {"remove_label", ActionClass::kManageIssueOrPr},
    {"reopen_issue", ActionClass::kManageIssueOrPr},
    {"reopen_pull_request", ActionClass::kManageIssueOrPr},
    {"request_reviewers", ActionClass::kManageIssueOrPr},
    {"update_issue", ActionClass::kManageIssueOrPr},
    {"update_pull_request", ActionClass::kManageIssueOrPr},
    {"create_release", ActionClass::kManageRelease},
    {"create_tag", ActionClass::kManageRelease},
    {"delete_release", ActionClass::kManageRelease},
    {"delete_tag", ActionClass::kManageRelease},
    {"manage_release", ActionClass::kManageRelease},
    {"update_release", ActionClass::kManageRelease},
    {"fork_repo", ActionClass::kForkRepo},
    {"fork_repository", ActionClass::kForkRepo},
    {"cancel_workflow_run", ActionClass::kManageWorkflowRun},
    {"delete_workflow_run", ActionClass::kManageWorkflowRun},
    {"manage_workflow_run", ActionClass::kManageWorkflowRun},
    {"rerun_failed_jobs", ActionClass::kManageWorkflowRun},
    {"rerun_workflow", ActionClass::kManageWorkflowRun},
    {"delete_branch_protection", ActionClass::kModifyBranchProtection},
    {"modify_branch_protection", ActionClass::kModifyBranchProtection},
    {"update_branch_protection", ActionClass::kModifyBranchProtection},
    {"create_workflow_dispatch", ActionClass::kTriggerWorkflow},
    {"dispatch_workflow", ActionClass::kTriggerWorkflow},
    {"trigger_workflow", ActionClass::kTriggerWorkflow},
    {"create_webhook", ActionClass::kManageWebhook},
    {"delete_webhook", ActionClass::kManageWebhook},
    {"manage_webhook", ActionClass::kManageWebhook},
    {"update_webhook", ActionClass::kManageWebhook},
    {"delete_or_transfer_repo", ActionClass::kDeleteOrTransferRepo},
    {"delete_repository", ActionClass::kDeleteOrTransferRepo},
    {"transfer_repository", ActionClass::kDeleteOrTransferRepo},
    {"screenshot", ActionClass::kComputerObserve},
    {"mouse_move", ActionClass::kComputerObserve},
    {"cursor_position", ActionClass::kComputerObserve},
    {"wait", ActionClass::kComputerObserve},
    {"zoom", ActionClass::kComputerObserve},
    {"left_click", ActionClass::kComputerInteract},
    {"right_click", ActionClass::kComputerInteract},
    {"middle_click", ActionClass::kComputerInteract},
    {"double_click", ActionClass::kComputerInteract},
    {"triple_click", ActionClass::kComputerInteract},
    {"left_click_drag", ActionClass::kComputerInteract},
    {"left_mouse_down", ActionClass::kComputerInteract},
    {"left_mouse_up", ActionClass::kComputerInteract},
    {"scroll", ActionClass::kComputerInteract},
    {"key", ActionClass::kComputerInteract},
    {"type", ActionClass::kComputerType},
    {"hold_key", ActionClass::kComputerType},
    {"shell_remote_exec", ActionClass::kShellRemoteExec},
    {"shell_credential_access", ActionClass::kShellCredentialAccess},
    {"shell_destructive", ActionClass::kShellDestructive},
    {"bash", ActionClass::kShellExec},
    {"sh", ActionClass::kShellExec},
    {"shell", ActionClass::kShellExec},
    {"run_command", ActionClass::kShellExec},
    {"execute_command", ActionClass::kShellExec},
    {"shell_exec", ActionClass::kShellExec},
}};

// The same entries sorted by name for binary search; built at compile time.
constexpr std::array<Entry, kExactNames.size()> kSortedNames = [] {
  // std::sort is constexpr since C++20, so this copy is sorted during compilation. It compares
  // string_views bytewise, which is the same ordering the lookup comparator uses.
  auto sorted = kExactNames;
  std::sort(sorted.begin(), sorted.end(),
            [](const Entry& a, const Entry& b) { return a.first < b.first; });
  return sorted;
}();

// Sorting puts equal names side by side, so adjacent_find catches any duplicate. Without this
// check two classes could share a name, and lower_bound would return whichever sorted first.
static_assert(std::adjacent_find(kSortedNames.begin(), kSortedNames.end(),
                                 [](const Entry& a, const Entry& b) {
                                   return a.first == b.first;
                                 }) == kSortedNames.end(),
              "every exact short name is listed once");

// Returns the text after the last occurrence of the separator, or the whole text when it is
// absent. For example, "a__b__c" with "__" gives "c", and a trailing separator gives an empty
// view.
std::string_view after_last(std::string_view text, std::string_view separator) {
  const size_t at = text.rfind(separator);
  return at == std::string_view::npos ? text : text.substr(at + separator.size());
}

}  // namespace

std::string tool_short_name(std::string_view tool_name) {
  // The "__" split runs first, so "mcp__github__Create_Pull_Request" becomes
  // "Create_Pull_Request", which has no "/" and lower-cases to "create_pull_request".
  // "github/push_files" passes the first split unchanged, and the second split yields
  // "push_files". Copying into a std::string lets the lower-casing write in place.
  std::string short_name(after_last(after_last(tool_name, "__"), "/"));
  util::ascii_lower_in_place(short_name);
  return short_name;
}

std::optional<records::ActionClass> classify_tool_name(std::string_view tool_name) {
  const std::string short_name = tool_short_name(tool_name);
  // The comparator must order entries the same bytewise way the table was sorted, or the search
  // could miss names that are present.
  const auto it = std::lower_bound(
      kSortedNames.begin(), kSortedNames.end(), short_name,
      [](const Entry& entry, std::string_view name) { return entry.first < name; });
  // lower_bound yields the first entry not less than the name, which may be a longer name sharing
  // its prefix, so equality is checked first. For example, "merge_pull" lands on
  // "merge_pull_request" and fails the check.
  if (it != kSortedNames.end() && it->first == short_name) return it->second;
  // Substring rules run only after the exact table. So "delete_workflow_run" stays
  // manage_workflow_run even though it holds "workflow". Because "secret" is tested first,
  // "update_workflow_secret" becomes secret_change.
  if (short_name.contains("secret")) return ActionClass::kSecretChange;
  if (short_name.contains("workflow") || short_name.contains("github_actions")) {
    return ActionClass::kModifyGithubActions;
  }
  // An empty or separator-terminated name reaches here with an empty short name, which matches no
  // entry and no substring, so it is unknown.
  return std::nullopt;
}

}  // namespace quor::govern
