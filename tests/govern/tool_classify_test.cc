#include "govern/tool_classify.h"

#include <gtest/gtest.h>

#include <optional>
#include <string_view>

namespace quor::govern {
namespace {

using records::ActionClass;

TEST(ClassifyToolName, EdgeCases) {
  struct Case {
    std::string_view name;
    std::optional<ActionClass> expected;
  };
  const Case cases[] = {
      // Prefixes and letter case.
      {"mcp__github__Create_Pull_Request", ActionClass::kOpenPr},
      {"github/push_files", ActionClass::kApplyPatchToBranch},
      {"x/y__read", ActionClass::kReadFiles},
      {"x__y/read", ActionClass::kReadFiles},
      {"Bash", ActionClass::kShellExec},
      {"BASH", ActionClass::kShellExec},
      {"bash", ActionClass::kShellExec},
      {"READ_FILE", ActionClass::kReadFiles},
      {"MultiEdit", ActionClass::kApplyPatchToBranch},
      {"Edit", ActionClass::kApplyPatchToBranch},
      {"Write", ActionClass::kApplyPatchToBranch},
      // Nothing left after the prefix.
      {"mcp__github__", std::nullopt},
      {"github/", std::nullopt},
      {"", std::nullopt},
      // Exact names win over the substring rules.
      {"list_workflow_runs", ActionClass::kReadFiles},
      {"create_workflow_dispatch", ActionClass::kTriggerWorkflow},
      {"cancel_workflow_run", ActionClass::kManageWorkflowRun},
      {"get_workflow_run", ActionClass::kModifyGithubActions},
      {"run_workflow", ActionClass::kModifyGithubActions},
      // "secret" is tested first.
      {"list_secrets", ActionClass::kSecretChange},
      {"secret_change", ActionClass::kSecretChange},
      {"update_github_actions_secret", ActionClass::kSecretChange},
      {"modify_github_actions", ActionClass::kModifyGithubActions},
      {"acme_secret_tool", ActionClass::kSecretChange},
      // Classes no exact name reaches.
      {"docs_write", std::nullopt},
      {"connector_config", std::nullopt},
      {"computer_commit", std::nullopt},
      {"mcp__acme__frobnicate", std::nullopt},
      // Exact after lower-casing; ASCII only.
      {"read_file ", std::nullopt},
      {"\xC3\x89"
       "dit",
       std::nullopt},
      // One name of each further class.
      {"create_branch", ActionClass::kProposePatch},
      {"update_collaborator_permission", ActionClass::kIamChange},
      {"merge_pull_request", ActionClass::kMergeToProtectedBranch},
      {"create_deployment", ActionClass::kDeploy},
      {"create_pull_request_review", ActionClass::kSubmitPrReview},
      {"merge_branch", ActionClass::kMergeToBranch},
      {"request_reviewers", ActionClass::kManageIssueOrPr},
      {"delete_tag", ActionClass::kManageRelease},
      {"fork_repository", ActionClass::kForkRepo},
      {"update_branch_protection", ActionClass::kModifyBranchProtection},
      {"update_webhook", ActionClass::kManageWebhook},
      {"transfer_repository", ActionClass::kDeleteOrTransferRepo},
      {"wait", ActionClass::kComputerObserve},
      {"key", ActionClass::kComputerInteract},
      {"hold_key", ActionClass::kComputerType},
      {"shell_remote_exec", ActionClass::kShellRemoteExec},
      {"shell_credential_access", ActionClass::kShellCredentialAccess},
      {"shell_destructive", ActionClass::kShellDestructive},
      {"execute_command", ActionClass::kShellExec},
  };
  for (const Case& c : cases) {
    const std::optional<ActionClass> got = classify_tool_name(c.name);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.name << '"';
    if (got) {
      EXPECT_EQ(got->name(), c.expected->name()) << c.name;
    }
  }
}

}  // namespace
}  // namespace quor::govern
