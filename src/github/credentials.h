#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "github/config.h"
#include "records/enums.h"

// The bearer token and the acting party of an approved GitHub write. With the App configured
// every write gets a fresh installation token limited to the one repository and to what its
// action class needs, and nothing ever falls back to another token. Without the App the
// caller's development token is used, except under the hosted profiles, which refuse it.
namespace quor::github {

inline constexpr std::string_view kAppExecutor = "quor-github-app";
inline constexpr std::string_view kDevVaultExecutor = "quor-dev-vault";

struct GithubCredential {
  std::string token;     // never printed, stored or returned in a result
  std::string executor;  // "quor-github-app" or "quor-dev-vault"
};

// What carrying out an approved action of a class means on GitHub: nothing to write (read_files),
// a pull request (open_pr), a file written through the contents API (the file-writing classes,
// modify_github_actions among them as kWorkflowContents: it needs the workflows permission too),
// or refused (merges and every other class). The one list of the classes GitHub executes.
enum class WriteOperation { kRead, kPullRequest, kContents, kWorkflowContents, kRefused };
WriteOperation write_operation_for(records::ActionClass action_class);

// The installation permissions a write of `action_class` needs, or nothing when the App does
// not execute that class: {"pull_requests": "write"} for open_pr; {"contents": "write"} for
// the file-writing classes; {"contents": "write", "workflows": "write"} for
// modify_github_actions (only while QUOR_GITHUB_WORKFLOWS_WRITE is on).
std::optional<canonical::Json> write_permissions_for(records::ActionClass action_class,
                                                     bool workflows_write);

// The credential for writing to `owner`/`name`. With the App: installation lookup first (its
// failure returned unchanged, whatever the class), then the class's permissions (refusals:
// the workflows text, or "{class} is not executable through the GitHub App adapter"), then the
// token request. Without the App: refused under QUOR_GATEWAY_PROFILE production, self-hosted
// or self_hosted (any ASCII case, untrimmed); otherwise `fallback_token` trimmed, when not
// blank, with executor "quor-dev-vault"; else the empty-vault text.
std::expected<GithubCredential, std::string> github_credential_for(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    std::string_view owner, std::string_view name, records::ActionClass action_class);

}  // namespace quor::github
