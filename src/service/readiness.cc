#include "service/readiness.h"

#include <optional>
#include <set>
#include <string>
#include <utility>

#include "canonical/json_writer.h"
#include "github/app_auth.h"
#include "github/check_runs.h"
#include "github/repo_status.h"
#include "records/timestamp.h"

namespace quor::service {
namespace {

using canonical::Json;

constexpr std::string_view kAppNotConfigured =
    "The managed GitHub App is not configured on this gateway.";

Json item(std::string_view key, std::string_view name, bool passed, std::string detail) {
  return Json{{"key", key}, {"name", name}, {"passed", passed}, {"detail", std::move(detail)}};
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string ruleset_detail(const std::expected<github::GithubRepoStatus, std::string>& status) {
  if (!status) return "Rulesets cannot be inspected until the App is installed.";
  if (status->required_check_pinned) {
    const std::string where =
        status->matching_rulesets.empty() ? "an active ruleset" : joined(status->matching_rulesets);
    return "Quor / ZOLT is pinned to this App in " + where + ".";
  }
  if (status->required_check_present) {
    return "A Quor / ZOLT context exists, but it is not pinned to this GitHub App.";
  }
  if (status->ruleset_error) return *status->ruleset_error;
  return "No ruleset requires the Quor / ZOLT check.";
}

// A record as the report uses it after a fresh write: {member: value, "seen_at": now}.
Json fresh_record(std::string_view member, Json value) {
  Json record = Json::object();
  record[std::string(member)] = std::move(value);
  record["seen_at"] = records::format_rfc3339(records::Timestamp::now());
  return record;
}

// The detail of a proof asked for now that failed: its fresh error and, when an earlier run of
// it succeeded, when that was ("seen_at" of the stored record).
std::string fresh_failure(std::string error, const std::optional<Json>& earlier,
                          std::string_view last_success) {
  if (!earlier || !earlier->is_object() || !earlier->contains("seen_at") ||
      !(*earlier)["seen_at"].is_string()) {
    return error;
  }
  if (!error.ends_with('.')) error += '.';
  return error + " " + std::string(last_success) + " " + (*earlier)["seen_at"].get<std::string>() +
         ".";
}

}  // namespace

ServiceResult<Json> project_readiness(Services& services, std::string_view project_id,
                                      const ReadinessRequest& request) {
  const github::GithubConfig& github = services.config.github;

  // Gathering, under the lock.
  records::ProjectRecord project;
  records::GatewayMode mode;
  std::set<std::string> protected_classes;
  std::optional<Json> webhook;
  std::optional<Json> verification;
  std::optional<Json> enforcement;
  {
    auto rt = services.runtime.lock();
    auto found = rt->project(project_id);
    if (!found) return std::unexpected(ServiceError::from(found.error()));
    project = std::move(*found);
    if (!project.repo) return std::unexpected(ServiceError::invalid("Project has no repository."));
    auto read_mode = rt->mode(project_id);
    if (!read_mode) return std::unexpected(ServiceError::from(read_mode.error()));
    mode = *read_mode;
    auto read_classes = rt->protected_classes(project_id);
    if (!read_classes) return std::unexpected(ServiceError::from(read_classes.error()));
    protected_classes = std::move(*read_classes);
    webhook = rt->github_webhook(*project.repo);
    verification = rt->github_verification(*project.repo);
    enforcement = rt->github_enforcement(*project.repo);
  }
  if (project.kind != "github") {
    return std::unexpected(
        ServiceError::invalid("Protect readiness is currently available for GitHub projects."));
  }
  const std::string& repo = *project.repo;

  // Reading and proving, without the lock.
  const std::expected<github::GithubRepoStatus, std::string> status =
      github::github_app_configured(github) ? github::read_repo_status(github, repo)
                                            : std::expected<github::GithubRepoStatus, std::string>(
                                                  std::unexpected(std::string(kAppNotConfigured)));

  // A step asked for now that fails shows its error, whatever an older record says.
  std::optional<std::string> verification_error;
  if (request.verify) {
    auto published = github::publish_verification_check(github, repo);
    if (published) {
      auto recorded = services.runtime.with(
          [&](runtime::Runtime& rt) { return rt.record_github_verification(repo, *published); });
      if (!recorded) return std::unexpected(ServiceError::from(recorded.error()));
      verification = fresh_record("check_run", std::move(*published));
    } else {
      verification_error = std::move(published.error());
    }
  }
  std::optional<std::string> canary_error;
  if (request.enforcement_canary) {
    auto result = github::run_enforcement_canary(github, repo, request.canary);
    if (result) {
      auto recorded = services.runtime.with(
          [&](runtime::Runtime& rt) { return rt.record_github_enforcement(repo, *result); });
      if (!recorded) return std::unexpected(ServiceError::from(recorded.error()));
      enforcement = fresh_record("result", std::move(*result));
    } else {
      canary_error = std::move(result.error());
    }
  }

  // Evaluating.
  const bool credential_write =
      status && github::permission_allows(status->permissions, "contents", "write") &&
      github::permission_allows(status->permissions, "pull_requests", "write") &&
      github::permission_allows(status->permissions, "checks", "write");
  const bool decision_checks = github.checks;
  const bool hosted_profile = github.hosted_profile;
  const bool pinned = status && status->required_check_pinned;
  const bool protect_on = mode == records::GatewayMode::kEnforce && !protected_classes.empty();
  // The link names the check run this answer vouches for: none when the one asked for now
  // failed, whatever an earlier run published.
  Json canary_url = nullptr;
  if (verification && !verification_error) {
    const Json* check_run = verification->is_object() && verification->contains("check_run")
                                ? &(*verification)["check_run"]
                                : nullptr;
    if (check_run != nullptr && check_run->is_object() && check_run->contains("html_url") &&
        (*check_run)["html_url"].is_string()) {
      canary_url = (*check_run)["html_url"];
    }
  }

  const bool enforcement_passed = enforcement.has_value() && !canary_error;
  const bool verification_passed = verification.has_value() && !verification_error;
  std::string webhook_detail = "No signed delivery has been recorded for this repository.";
  if (webhook && webhook->is_object() && webhook->contains("seen_at")) {
    // Written as JSON text: a string keeps its double quotes.
    webhook_detail =
        "Last verified delivery at " + canonical::to_compact_json((*webhook)["seen_at"]) + ".";
  }

  Json checks = Json::array();
  checks.push_back(item("observing", "Repository observation", project.observing,
                        project.observing
                            ? std::to_string(project.classified_files) + " files classified."
                            : "Run `zolt observe` to classify this repository."));
  checks.push_back(item(
      "enforcement_canary", "GitHub merge enforcement", enforcement_passed,
      enforcement_passed ? "An ephemeral PR was reported blocked without the App-pinned decision "
                           "check, then closed and deleted."
      : canary_error
          ? fresh_failure(*canary_error, enforcement, "The last successful canary ran at")
          : "Run `zolt verify --enforcement-canary` to prove GitHub's merge "
            "evaluator applies the gate."));
  checks.push_back(item("agent_attached", "Agent connector", !project.agents.empty(),
                        project.agents.empty() ? "Run `zolt attach cursor`, `claude`, or `codex`."
                                               : "Attached: " + joined(project.agents) + "."));
  checks.push_back(item("github_app", "GitHub App installation", status.has_value(),
                        status ? "Installation " + std::to_string(status->installation_id) +
                                     " owned by " + status->installation_account + "."
                               : status.error()));
  checks.push_back(item(
      "credential_custody", "Credential custody", credential_write,
      credential_write
          ? "The App holds Contents, Pull requests, and Checks write access; the agent does not."
          : "The installation must grant Contents, Pull requests, and Checks write access."));
  checks.push_back(item("deployment_custody", "Gateway custody", hosted_profile,
                        hosted_profile
                            ? "The GitHub App credential is held by a managed or self-hosted "
                              "gateway."
                            : "Local mode can Watch but cannot claim protected execution. Use the "
                              "self-hosted GitHub App flow."));
  checks.push_back(item("webhook", "Signed webhook", webhook.has_value(), webhook_detail));
  checks.push_back(item("canary", "Check-run canary", verification_passed,
                        verification_passed ? "The App successfully published a verification check."
                        : verification_error
                            ? fresh_failure(*verification_error, verification,
                                            "The last verification check was published at")
                            : "Run `zolt verify` to publish a harmless check canary."));
  checks.push_back(item("decision_checks", "Decision-check publication", decision_checks,
                        decision_checks ? "Every evaluated GitHub write can publish its Quor / "
                                          "ZOLT decision check."
                                        : "Set QUOR_GITHUB_CHECKS=1 on the gateway; a canary "
                                          "alone does not enforce decisions."));
  checks.push_back(item("required_check", "Required Quor check", pinned, ruleset_detail(status)));
  checks.push_back(item(
      "protect_mode", "Protect switch", protect_on,
      protect_on
          ? "Protect is on for " + std::to_string(protected_classes.size()) + " write class(es)."
          : "Turn on Protect and select at least one write class after "
            "the booth is ready."));

  bool setup_passed = true;
  for (size_t i = 0; i < 9; ++i) setup_passed = setup_passed && checks[i]["passed"].get<bool>();
  std::string overall = "watching";
  if (setup_passed && pinned) overall = protect_on ? "protected" : "ready_to_protect";

  Json report = Json::object();
  report["canary_url"] = std::move(canary_url);
  report["checks"] = std::move(checks);
  report["inspection"] = status ? status->to_value() : Json(nullptr);
  report["mode"] = mode.name();
  report["project_id"] = project.id;
  report["protected_action_classes"] = protected_classes;
  report["repo"] = repo;
  report["status"] = overall;
  return report;
}

}  // namespace quor::service
