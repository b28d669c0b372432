/*
 * Turns an action class into the GitHub write it stands for, that write into installation
 * permissions, and those into a credential. github_credential_for calls write_permissions_for,
 * which calls write_operation_for, so the case lists in write_operation_for decide at once what
 * the App may do and which classes it refuses. The App path and the development path never mix:
 * once the App is configured, a failed lookup or token request is returned and no fallback token
 * is tried.
 */
#include "github/credentials.h"

#include "github/app_auth.h"
#include "util/unicode.h"

namespace quor::github {
namespace {

using canonical::Json;
using records::ActionClass;

}  // namespace

WriteOperation write_operation_for(ActionClass action_class) {
  switch (action_class.value()) {
    case ActionClass::kReadFiles:
      return WriteOperation::kRead;
    case ActionClass::kOpenPr:
      return WriteOperation::kPullRequest;
    case ActionClass::kProposePatch:
    case ActionClass::kDocsWrite:
    case ActionClass::kTestWrite:
    case ActionClass::kDependencyChange:
    case ActionClass::kBoilerplateWrite:
    case ActionClass::kBusinessLogic:
    case ActionClass::kIamChange:
    case ActionClass::kApplyPatchToBranch:
    case ActionClass::kSecretChange:
      return WriteOperation::kContents;
    case ActionClass::kModifyGithubActions:
      return WriteOperation::kWorkflowContents;
    // Any class not named in a case, merges among them, becomes kRefused, so a class executes only
    // once it is listed here.
    default:
      return WriteOperation::kRefused;
  }
}

std::optional<Json> write_permissions_for(ActionClass action_class, bool workflows_write) {
  switch (write_operation_for(action_class)) {
    case WriteOperation::kPullRequest:
      return Json{{"pull_requests", "write"}};
    case WriteOperation::kContents:
      return Json{{"contents", "write"}};
    case WriteOperation::kWorkflowContents:
      // With the flag off, modify_github_actions gets no permissions, and github_credential_for
      // turns that into the workflows refusal rather than the generic one.
      if (!workflows_write) return std::nullopt;
      return Json{{"contents", "write"}, {"workflows", "write"}};
    case WriteOperation::kRead:
    case WriteOperation::kRefused:
      return std::nullopt;
  }
  // Reached only if the enum holds a value outside its listed members.
  return std::nullopt;
}

std::expected<GithubCredential, std::string> github_credential_for(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    std::string_view owner, std::string_view name, ActionClass action_class) {
  if (github_app_configured(github)) {
    auto installation = installation_id_for_repo(github, owner, name);
    if (!installation) return std::unexpected(std::move(installation.error()));
    const auto permissions = write_permissions_for(action_class, github.workflows_write);
    if (!permissions) {
      // modify_github_actions is the one class whose refusal depends on configuration, so it gets
      // its own text; read_files, for example, gets "read_files is not executable through the
      // GitHub App adapter".
      if (action_class == ActionClass::kModifyGithubActions) {
        return std::unexpected(
            "GitHub Actions writes require QUOR_GITHUB_WORKFLOWS_WRITE=1 and a GitHub App with "
            "Workflows: write.");
      }
      return std::unexpected(std::string(action_class.name()) +
                             " is not executable through the GitHub App adapter");
    }
    // The repository name goes with the permissions, so the token is limited to this one
    // repository.
    auto token = installation_token(github, *installation, std::string(name), *permissions);
    if (!token) return std::unexpected(std::move(token.error()));
    return GithubCredential{std::move(*token), std::string(kAppExecutor)};
  }
  // Checked only when the App is not configured, so a hosted profile with the App keeps working,
  // and without it the fallback token is never read.
  if (github.hosted_profile) {
    return std::unexpected(
        "Production GitHub execution requires a GitHub App installation token. Dev fallback "
        "tokens are disabled.");
  }
  if (fallback_token) {
    // A token of only whitespace counts as absent and falls through to the empty-vault text.
    const std::string_view trimmed = util::trim_unicode(*fallback_token);
    if (!trimmed.empty()) {
      return GithubCredential{std::string(trimmed), std::string(kDevVaultExecutor)};
    }
  }
  return std::unexpected(
      "GitHub vault empty. Install the GitHub App or connect a local/dev fallback token.");
}

}  // namespace quor::github
