/*
 * Builds a project's Protect readiness report as JSON. project_readiness runs three stages. gather
 * reads the project, its mode, its protected classes and the stored GitHub records under one hold
 * of the runtime lock. read_and_prove, without the lock, reads the App's view of the repository
 * and runs the proofs asked for, storing each success under the lock. Each row of kChecks is then
 * evaluated against the shared Facts. The overall status combines the setup rows with the pinned
 * required check and the Protect switch.
 */
#include "service/readiness.h"

#include <array>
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

// Every report entry has exactly these four members.
Json item(std::string_view key, std::string_view name, bool passed, std::string detail) {
  return Json{{"key", key}, {"name", name}, {"passed", passed}, {"detail", std::move(detail)}};
}

std::string joined(const std::vector<std::string>& parts) {
  // Example: {"cursor","claude"} becomes "cursor, claude"; an empty list gives an empty string.
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += ", ";
    out += part;
  }
  return out;
}

std::string ruleset_detail(const std::expected<github::GithubRepoStatus, std::string>& status) {
  // Any status error, an unconfigured App included, gets this one text; github_app_check shows the
  // actual error.
  if (!status) return "Rulesets cannot be inspected until the App is installed.";
  // Order of precedence: pinned, then present but not pinned, then a ruleset read error, then no
  // ruleset requiring the check.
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
  // The member name matches what the checks and canary_url look for in a stored record, so a fresh
  // record reads the same way.
  record["seen_at"] = records::format_rfc3339(records::Timestamp::now());
  return record;
}

// The detail of a proof asked for now that failed: its fresh error and, when an earlier run of
// it succeeded, when that was ("seen_at" of the stored record).
std::string fresh_failure(std::string error, const std::optional<Json>& earlier,
                          std::string_view last_success) {
  // A missing, non-object or non-string earlier seen_at leaves the error as it is.
  if (!earlier || !earlier->is_object() || !earlier->contains("seen_at") ||
      !(*earlier)["seen_at"].is_string()) {
    return error;
  }
  // Example: "Bad credentials" with an earlier seen_at T gives "Bad credentials. The last
  // successful canary ran at T."
  if (!error.ends_with('.')) error += '.';
  return error + " " + std::string(last_success) + " " + (*earlier)["seen_at"].get<std::string>() +
         ".";
}

// What the checks read: the project and its records (as stored, or as just written), the App's
// view of the repository, the failures of the proofs asked for now, the gateway's switches.
struct Facts {
  records::ProjectRecord project;
  records::GatewayMode mode;
  std::set<std::string> protected_classes;
  // These stored records for the repo may each be absent; read_and_prove replaces one with a
  // fresh_record when its proof succeeds now.
  std::optional<Json> webhook;
  std::optional<Json> verification;
  std::optional<Json> enforcement;
  std::expected<github::GithubRepoStatus, std::string> status;  // set by read_and_prove
  // A proof asked for now that fails shows its error, whatever an older record says.
  std::optional<std::string> verification_error;
  std::optional<std::string> canary_error;
  // These two come from the gateway's configuration, not the store.
  bool decision_checks = false;
  bool hosted_profile = false;

  // This dereferences unchecked: gather refuses a project without a repo before any caller uses
  // it.
  const std::string& repo() const { return *project.repo; }
  bool pinned() const { return status && status->required_check_pinned; }
  bool protect_on() const {
    // Enforce mode alone is not enough; at least one class must be selected.
    return mode == records::GatewayMode::kEnforce && !protected_classes.empty();
  }
};

// The project and its records, read under the lock; the refusals in the order they are
// documented.
ServiceResult<Facts> gather(Services& services, std::string_view project_id) {
  Facts facts;
  {
    auto rt = services.runtime.lock();
    // Refusal order: unknown project, no repository, then store errors for mode and classes, then
    // a non-GitHub kind, which is checked only after the lock is released.
    auto found = rt->projects().get(project_id);
    if (!found) return std::unexpected(ServiceError::from(found.error()));
    facts.project = std::move(*found);
    if (!facts.project.repo) {
      return std::unexpected(ServiceError::invalid("Project has no repository."));
    }
    auto read_mode = rt->mode(project_id);
    if (!read_mode) return std::unexpected(ServiceError::from(read_mode.error()));
    facts.mode = *read_mode;
    auto read_classes = rt->protected_classes(project_id);
    if (!read_classes) return std::unexpected(ServiceError::from(read_classes.error()));
    facts.protected_classes = std::move(*read_classes);
    facts.webhook = rt->github().webhook(facts.repo());
    facts.verification = rt->github().verification(facts.repo());
    facts.enforcement = rt->github().enforcement(facts.repo());
  }
  if (facts.project.kind != "github") {
    return std::unexpected(
        ServiceError::invalid("Protect readiness is currently available for GitHub projects."));
  }
  const github::GithubConfig& github = services.config.github;
  facts.decision_checks = github.checks;
  facts.hosted_profile = github.hosted_profile;
  return facts;
}

// The GitHub steps, without the lock: the App's view of the repository, then the proofs asked
// for, each stored under the lock when it succeeds. Only a refused record fails the call.
ServiceResult<void> read_and_prove(Services& services, const ReadinessRequest& request,
                                   Facts& facts) {
  const github::GithubConfig& github = services.config.github;
  const std::string& repo = facts.repo();
  // Without the App, status holds kAppNotConfigured as its error. github_app_check shows that
  // error, and the checks that need the status do not pass.
  facts.status = github::github_app_configured(github)
                     ? github::read_repo_status(github, repo)
                     : std::unexpected(std::string(kAppNotConfigured));
  // Each proof runs only when asked. A failed proof is kept as text in Facts and does not fail the
  // call.
  if (request.verify) {
    auto published = github::publish_verification_check(github, repo);
    if (published) {
      // The lock is taken only to store the result; failing to store it is the one error here that
      // aborts the report.
      auto recorded = services.runtime.with(
          [&](runtime::Runtime& rt) { return rt.github().record_verification(repo, *published); });
      if (!recorded) return std::unexpected(ServiceError::from(recorded.error()));
      // The fresh record replaces the one read in gather, so the checks judge the run just made.
      facts.verification = fresh_record("check_run", std::move(*published));
    } else {
      facts.verification_error = std::move(published.error());
    }
  }
  if (request.enforcement_canary) {
    auto result = github::run_enforcement_canary(github, repo, request.canary);
    if (result) {
      auto recorded = services.runtime.with(
          [&](runtime::Runtime& rt) { return rt.github().record_enforcement(repo, *result); });
      if (!recorded) return std::unexpected(ServiceError::from(recorded.error()));
      facts.enforcement = fresh_record("result", std::move(*result));
    } else {
      facts.canary_error = std::move(result.error());
    }
  }
  return {};
}

// The link to the check run this answer vouches for: none when the one asked for now failed,
// whatever an earlier run published.
Json canary_url(const Facts& facts) {
  // A verification that failed now hides any link from an earlier success.
  if (!facts.verification || facts.verification_error) return nullptr;
  const Json& verification = *facts.verification;
  if (!verification.is_object() || !verification.contains("check_run")) return nullptr;
  const Json& check_run = verification["check_run"];
  if (!check_run.is_object() || !check_run.contains("html_url") ||
      !check_run["html_url"].is_string()) {
    return nullptr;
  }
  // Anything malformed along the way gives null instead of a link.
  return check_run["html_url"];
}

// --- the checks, in the order the report lists them -------------------------------------

struct CheckResult {
  bool passed = false;
  std::string detail;
};

CheckResult observing_check(const Facts& facts) {
  const records::ProjectRecord& project = facts.project;
  if (project.observing) {
    // Example: 42 classified files give "42 files classified."
    return {true, std::to_string(project.classified_files) + " files classified."};
  }
  return {false, "Run `zolt observe` to classify this repository."};
}

CheckResult enforcement_canary_check(const Facts& facts) {
  // A stored or fresh record passes unless a canary asked for now has failed.
  if (facts.enforcement && !facts.canary_error) {
    return {true,
            "An ephemeral PR was reported blocked without the App-pinned decision check, then "
            "closed and deleted."};
  }
  if (facts.canary_error) {
    return {false, fresh_failure(*facts.canary_error, facts.enforcement,
                                 "The last successful canary ran at")};
  }
  return {false,
          "Run `zolt verify --enforcement-canary` to prove GitHub's merge evaluator applies the "
          "gate."};
}

CheckResult agent_attached_check(const Facts& facts) {
  const std::vector<std::string>& agents = facts.project.agents;
  if (agents.empty()) return {false, "Run `zolt attach cursor`, `claude`, or `codex`."};
  return {true, "Attached: " + joined(agents) + "."};
}

CheckResult github_app_check(const Facts& facts) {
  // The detail is the status error: kAppNotConfigured or the read's own text.
  if (!facts.status) return {false, facts.status.error()};
  return {true, "Installation " + std::to_string(facts.status->installation_id) + " owned by " +
                    facts.status->installation_account + "."};
}

CheckResult credential_custody_check(const Facts& facts) {
  // All three write permissions must be granted; a status that could not be read fails this check.
  const bool write =
      facts.status && github::permission_allows(facts.status->permissions, "contents", "write") &&
      github::permission_allows(facts.status->permissions, "pull_requests", "write") &&
      github::permission_allows(facts.status->permissions, "checks", "write");
  if (write) {
    return {true,
            "The App holds Contents, Pull requests, and Checks write access; the agent does not."};
  }
  return {false, "The installation must grant Contents, Pull requests, and Checks write access."};
}

CheckResult deployment_custody_check(const Facts& facts) {
  if (facts.hosted_profile) {
    return {true, "The GitHub App credential is held by a managed or self-hosted gateway."};
  }
  return {false,
          "Local mode can Watch but cannot claim protected execution. Use the self-hosted GitHub "
          "App flow."};
}

CheckResult webhook_check(const Facts& facts) {
  const std::optional<Json>& webhook = facts.webhook;
  // Only a record that holds seen_at passes with a delivery time.
  if (webhook && webhook->is_object() && webhook->contains("seen_at")) {
    // Written as JSON text: a string keeps its double quotes.
    return {true,
            "Last verified delivery at " + canonical::to_compact_json((*webhook)["seen_at"]) + "."};
  }
  return {webhook.has_value(), "No signed delivery has been recorded for this repository."};
}

CheckResult verification_check(const Facts& facts) {
  if (facts.verification && !facts.verification_error) {
    return {true, "The App successfully published a verification check."};
  }
  if (facts.verification_error) {
    return {false, fresh_failure(*facts.verification_error, facts.verification,
                                 "The last verification check was published at")};
  }
  return {false, "Run `zolt verify` to publish a harmless check canary."};
}

CheckResult decision_checks_check(const Facts& facts) {
  if (facts.decision_checks) {
    return {true, "Every evaluated GitHub write can publish its Quor / ZOLT decision check."};
  }
  return {false,
          "Set QUOR_GITHUB_CHECKS=1 on the gateway; a canary alone does not enforce decisions."};
}

CheckResult required_check_check(const Facts& facts) {
  // The ruleset detail is given whether or not the check passes.
  return {facts.pinned(), ruleset_detail(facts.status)};
}

CheckResult protect_mode_check(const Facts& facts) {
  if (facts.protect_on()) {
    // Example: two selected classes give "Protect is on for 2 write class(es)."
    return {true, "Protect is on for " + std::to_string(facts.protected_classes.size()) +
                      " write class(es)."};
  }
  return {false, "Turn on Protect and select at least one write class after the booth is ready."};
}

struct ReadinessCheck {
  std::string_view key;
  std::string_view name;
  // Part of the set-up that must pass before the repository is ready to protect; the required
  // check and the Protect switch are judged on their own.
  bool setup;
  // A plain function pointer lets the table be constexpr.
  CheckResult (*evaluate)(const Facts&);
};

// This order is the order of the report's checks array; nine rows are setup rows.
constexpr std::array<ReadinessCheck, 11> kChecks{{
    {"observing", "Repository observation", true, observing_check},
    {"enforcement_canary", "GitHub merge enforcement", true, enforcement_canary_check},
    {"agent_attached", "Agent connector", true, agent_attached_check},
    {"github_app", "GitHub App installation", true, github_app_check},
    {"credential_custody", "Credential custody", true, credential_custody_check},
    {"deployment_custody", "Gateway custody", true, deployment_custody_check},
    {"webhook", "Signed webhook", true, webhook_check},
    {"canary", "Check-run canary", true, verification_check},
    {"decision_checks", "Decision-check publication", true, decision_checks_check},
    {"required_check", "Required Quor check", false, required_check_check},
    {"protect_mode", "Protect switch", false, protect_mode_check},
}};

}  // namespace

ServiceResult<Json> project_readiness(Services& services, std::string_view project_id,
                                      const ReadinessRequest& request) {
  auto facts = gather(services, project_id);
  // A refusal from gather ends the call before any GitHub request is made.
  if (!facts) return std::unexpected(std::move(facts.error()));
  if (auto done = read_and_prove(services, request, *facts); !done) {
    return std::unexpected(std::move(done.error()));
  }

  Json checks = Json::array();
  bool setup_passed = true;
  for (const ReadinessCheck& check : kChecks) {
    CheckResult result = check.evaluate(*facts);
    // Only setup rows feed setup_passed, but every row is evaluated and listed.
    if (check.setup) setup_passed = setup_passed && result.passed;
    checks.push_back(item(check.key, check.name, result.passed, std::move(result.detail)));
  }
  // Example: all nine setup rows pass and the check is pinned but Protect is off, giving
  // "ready_to_protect"; with Protect on, the result is "protected". Any setup failure or an
  // unpinned check leaves "watching".
  std::string overall = "watching";
  if (setup_passed && facts->pinned()) {
    overall = facts->protect_on() ? "protected" : "ready_to_protect";
  }

  Json report = Json::object();
  report["canary_url"] = canary_url(*facts);
  report["checks"] = std::move(checks);
  // This is the App's full inspection, or null when it could not be read.
  report["inspection"] = facts->status ? facts->status->to_value() : Json(nullptr);
  report["mode"] = facts->mode.name();
  report["project_id"] = facts->project.id;
  // The set is ordered, so the array comes out sorted and without repeats.
  report["protected_action_classes"] = facts->protected_classes;
  report["repo"] = facts->repo();
  report["status"] = overall;
  return report;
}

}  // namespace quor::service
