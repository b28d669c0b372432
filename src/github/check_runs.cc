/*
 * Publishes GitHub check runs. decision_check_body turns a gateway decision into a completed
 * check-run body, and publish_decision_check posts that body on the envelope's commit.
 * publish_verification_check posts a fixed success check on the default branch's head, which shows
 * the App can publish checks. Both publishers look up the repository's installation and request
 * their own installation tokens, each limited to that one repository name.
 */
#include "github/check_runs.h"

#include "github/app_auth.h"
#include "github/base_url.h"
#include "github/json_access.h"
#include "github/repo_path.h"
#include "github/transport.h"

namespace quor::github {
namespace {

using canonical::Json;
using records::DecisionStatus;

struct Verdict {
  std::string_view conclusion;
  std::string_view title;
};

// Allow and review-required each get their own verdict. Block, and any value the switch does not
// name, reach the failure return after the switch, so only kAllow maps to "success".
Verdict verdict_for(DecisionStatus status) {
  switch (status.value()) {
    case DecisionStatus::kAllow:
      return {"success", "Action recorded"};
    case DecisionStatus::kReviewRequired:
      return {"action_required", "Action waiting for exact-payload review"};
    case DecisionStatus::kBlock:
      break;
  }
  return {"failure", "Action blocked"};
}

}  // namespace

Json decision_check_body(const records::GatewayDecision& decision, std::string_view head_sha) {
  const Verdict verdict = verdict_for(decision.status);
  std::string summary = decision.reason;
  // Each identifier sits in a Markdown code span on its own line under the decision's reason.
  summary += "\n\nReceipt: `" + decision.receipt.receipt_digest + "`";
  summary += "\nAttempt: `" + decision.attempt_id + "`";
  summary += "\nLane: `" + decision.skill_id + "`";
  Json body = Json::object();
  body["name"] = kDecisionCheckName;
  body["head_sha"] = head_sha;
  // The check is created already completed, so a single POST sets its final conclusion.
  body["status"] = "completed";
  body["conclusion"] = verdict.conclusion;
  body["output"] = Json{{"title", verdict.title}, {"summary", std::move(summary)}};
  return body;
}

std::expected<Json, std::string> publish_decision_check(
    const GithubConfig& github, const records::CanonicalActionEnvelope& envelope,
    const records::GatewayDecision& decision) {
  // Tested before any request, so a missing App id or key never reaches GitHub.
  if (!github_app_configured(github)) return std::unexpected("GitHub App is not configured.");
  if (!envelope.repo) return std::unexpected("envelope missing repo");
  // head_sha is preferred; base_sha is used only when head_sha is absent. sha refers to the
  // envelope's member, not a copy.
  const auto& sha = envelope.head_sha ? envelope.head_sha : envelope.base_sha;
  if (!sha) {
    return std::unexpected("envelope missing head_sha/base_sha for check-run publication");
  }
  auto repo = split_repo(*envelope.repo);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto path = repo_api_path(repo->owner, repo->name);
  if (!path) return std::unexpected(std::move(path.error()));
  // The installation is looked up again on every publication, as nothing is cached.
  auto installation = installation_id_for_repo(github, repo->owner, repo->name);
  if (!installation) return std::unexpected(std::move(installation.error()));
  // This token can only write checks, the one thing the POST below needs.
  auto token = installation_token(github, *installation, repo->name, Json{{"checks", "write"}});
  if (!token) return std::unexpected(std::move(token.error()));
  return github_send_json(github, "POST", github_api_url(github, *path + "/check-runs"), *token,
                          decision_check_body(decision, *sha));
}

std::expected<Json, std::string> publish_verification_check(const GithubConfig& github,
                                                            std::string_view repo_text) {
  auto repo = split_repo(repo_text);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto path = repo_api_path(repo->owner, repo->name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto installation = installation_id_for_repo(github, repo->owner, repo->name);
  if (!installation) return std::unexpected(std::move(installation.error()));
  auto read_token =
      installation_token(github, *installation, repo->name, Json{{"contents", "read"}});
  if (!read_token) return std::unexpected(std::move(read_token.error()));

  auto info = github_get_json(github, github_api_url(github, *path), *read_token);
  if (!info) return std::unexpected(std::move(info.error()));
  const std::string* default_branch = string_at(*info, {"default_branch"});
  // "main" is assumed when GitHub's answer has no text "default_branch".
  const std::string branch = default_branch != nullptr ? *default_branch : "main";
  // The branch name comes from GitHub's answer, so it is encoded segment by segment before it goes
  // into the path.
  auto branch_path = encode_path_segments(branch, "default branch");
  if (!branch_path) return std::unexpected(std::move(branch_path.error()));
  auto ref = github_get_json(
      github, github_api_url(github, *path + "/git/ref/heads/" + *branch_path), *read_token);
  if (!ref) return std::unexpected(std::move(ref.error()));
  const std::string* head_sha = string_at(*ref, {"object", "sha"});
  if (head_sha == nullptr) {
    return std::unexpected("GitHub did not return the default branch head SHA.");
  }

  auto checks_token =
      installation_token(github, *installation, repo->name, Json{{"checks", "write"}});
  if (!checks_token) return std::unexpected(std::move(checks_token.error()));
  Json body = Json::object();
  body["name"] = kVerificationCheckName;
  body["head_sha"] = *head_sha;
  body["status"] = "completed";
  // Always "success": this check reports that the App can publish, and approves no action.
  body["conclusion"] = "success";
  body["output"] = Json{{"title", "Quor booth connectivity verified"},
                        {"summary",
                         "The GitHub App can publish checks without exposing its credential to "
                         "the agent. This infrastructure canary is not an action approval."}};
  return github_send_json(github, "POST", github_api_url(github, *path + "/check-runs"),
                          *checks_token, std::move(body));
}

}  // namespace quor::github
