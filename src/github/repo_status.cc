/*
 * Reports how a GitHub App stands on one repository. read_repo_status looks up the installation
 * with the App's JWT and keeps its id, account and text permissions. It then takes a contents-read
 * token to read the default branch. Only when administration read is granted does
 * check_required_rulesets run: with its own token it lists the rulesets, fetches each by id and
 * scans the required status checks for the decision check. Ruleset failures go into ruleset_error
 * instead of failing the status.
 */
#include "github/repo_status.h"

#include <algorithm>
#include <limits>

#include "canonical/json_stream.h"
#include "github/app_auth.h"
#include "github/base_url.h"
#include "github/check_runs.h"
#include "github/json_access.h"
#include "github/repo_path.h"
#include "github/transport.h"

namespace quor::github {
namespace {

using canonical::Json;

constexpr std::string_view kRequiredStatusChecks = "required_status_checks";

// Walks one ruleset's rules for the decision check's context; true when it names it.
bool scan_ruleset(const Json& ruleset, const std::optional<int64_t>& app_id, RulesetCheck& check) {
  const Json* rules = member_at(ruleset, {"rules"});
  if (rules == nullptr || !rules->is_array()) return false;
  bool matches = false;
  for (const Json& rule : *rules) {
    const std::string* type = string_at(rule, {"type"});
    // Only rules of type "required_status_checks" are looked at, and only entries whose "context"
    // equals the decision check's name count.
    if (type == nullptr || *type != kRequiredStatusChecks) continue;
    const Json* checks = member_at(rule, {"parameters", "required_status_checks"});
    if (checks == nullptr || !checks->is_array()) continue;
    for (const Json& entry : *checks) {
      const std::string* context = string_at(entry, {"context"});
      if (context == nullptr || *context != kDecisionCheckName) continue;
      matches = true;
      // present and pinned are only ever set to true, so they build up across every ruleset
      // scanned into the same `check`.
      check.present = true;
      const auto integration = int64_at(entry, {"integration_id"});
      // Pinned means the entry's integration_id equals this App's id; without a parsed app id
      // nothing is pinned.
      if (app_id && integration && *integration == *app_id) check.pinned = true;
    }
  }
  // This value is about this ruleset alone and lets the caller record its name, while `check`
  // covers all of them.
  return matches;
}

}  // namespace

Json GithubRepoStatus::to_value() const {
  Json value = Json::object();
  value["installation_id"] = installation_id;
  value["installation_account"] = installation_account;
  value["default_branch"] = default_branch;
  Json perms = Json::object();
  for (const auto& [name, level] : permissions) perms[name] = level;
  value["permissions"] = std::move(perms);
  value["required_check_present"] = required_check_present;
  value["required_check_pinned"] = required_check_pinned;
  value["matching_rulesets"] = matching_rulesets;
  value["ruleset_error"] = ruleset_error ? Json(*ruleset_error) : Json(nullptr);
  return value;
}

// Streams the same keys and values as to_value straight into `out`, without building a Json value.
void GithubRepoStatus::write_json(std::string& out) const {
  canonical::JsonStream json(out);
  json.begin_object();
  json.key("installation_id").number(installation_id);
  json.key("installation_account").string(installation_account);
  json.key("default_branch").string(default_branch);
  json.key("permissions").begin_object();
  for (const auto& [name, level] : permissions) json.key(name).string(level);
  json.end_object();
  json.key("required_check_present").boolean(required_check_present);
  json.key("required_check_pinned").boolean(required_check_pinned);
  json.key("matching_rulesets").begin_array();
  for (const std::string& name : matching_rulesets) json.string(name);
  json.end_array();
  if (ruleset_error) {
    json.key("ruleset_error").string(*ruleset_error);
  } else {
    json.key("ruleset_error").null();
  }
  json.end_object();
}

// Accepts an optional sign followed by digits only; an empty text, a lone sign or any other
// character gives nullopt.
std::optional<int64_t> parse_app_id(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // Accumulated as a negative number, which reaches the one value more than the maximum.
  int64_t value = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Refuses a step that would fall below the minimum. For "-9223372036854775808" the last step
    // starts at -922337203685477580, the bound for digit 8 is the same, and the result is exactly
    // the minimum. With a last digit of 9 the bound becomes -922337203685477579 and the text is
    // refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // "9223372036854775808" without "-" reaches the minimum, which has no positive counterpart, so
  // it is refused.
  if (value == kMin) return std::nullopt;
  return -value;
}

bool permission_allows(const PermissionMap& permissions, std::string_view name,
                       std::string_view level) {
  const auto it = permissions.find(std::string(name));
  if (it == permissions.end()) return false;
  // "write" meets either level, and "read" meets only a "read" request; any other level or a
  // missing permission allows nothing.
  if (it->second == "write") return true;
  return it->second == "read" && level == "read";
}

std::expected<RulesetCheck, std::string> check_required_rulesets(const GithubConfig& github,
                                                                 int64_t installation_id,
                                                                 std::string_view owner,
                                                                 std::string_view name) {
  auto path = repo_api_path(owner, name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto token = installation_token(github, installation_id, std::string(name),
                                  Json{{"administration", "read"}});
  if (!token) return std::unexpected(std::move(token.error()));
  auto listed = github_get_json(
      github, github_api_url(github, *path + "/rulesets?includes_parents=true"), *token);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!listed->is_array()) return std::unexpected("GitHub ruleset response was not a list.");

  // An app id that does not parse leaves this empty, so no check can count as pinned.
  const std::optional<int64_t> app_id = github.app_id ? parse_app_id(*github.app_id) : std::nullopt;
  RulesetCheck check;
  for (const Json& entry : *listed) {
    // Only a parsed integer goes into the path.
    const auto id = int64_at(entry, {"id"});
    if (!id) continue;
    auto ruleset = github_get_json(
        github, github_api_url(github, *path + "/rulesets/" + std::to_string(*id)), *token);
    // A failed fetch of any one ruleset fails the whole check and drops what was already scanned.
    if (!ruleset) return std::unexpected(std::move(ruleset.error()));
    if (!scan_ruleset(*ruleset, app_id, check)) continue;
    const std::string* ruleset_name = string_at(*ruleset, {"name"});
    std::string label = ruleset_name != nullptr ? *ruleset_name : std::string(kUnnamedRuleset);
    // Names are kept once, so two unnamed rulesets add kUnnamedRuleset a single time.
    if (std::find(check.names.begin(), check.names.end(), label) == check.names.end()) {
      check.names.push_back(std::move(label));
    }
  }
  return check;
}

std::expected<GithubRepoStatus, std::string> read_repo_status(const GithubConfig& github,
                                                              std::string_view repo_text) {
  auto repo = split_repo(repo_text);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto path = repo_api_path(repo->owner, repo->name);
  if (!path) return std::unexpected(std::move(path.error()));

  // The installation lookup is authenticated as the App itself, before any installation token
  // exists.
  auto jwt = github_app_jwt(github);
  if (!jwt) return std::unexpected(std::move(jwt.error()));
  auto installation =
      github_get_json(github, github_api_url(github, *path + "/installation"), *jwt);
  if (!installation) return std::unexpected(std::move(installation.error()));
  const auto id = int64_at(*installation, {"id"});
  // An answer without an integer id is taken to mean the App is not installed.
  if (!id) return std::unexpected("GitHub App is not installed on this repository.");

  GithubRepoStatus status;
  status.installation_id = *id;
  if (const std::string* login = string_at(*installation, {"account", "login"})) {
    status.installation_account = *login;
  }
  if (const Json* permissions = member_at(*installation, {"permissions"});
      permissions != nullptr && permissions->is_object()) {
    for (const auto& [permission, level] : permissions->items()) {
      if (level.is_string()) status.permissions[permission] = level.get<std::string>();
    }
  }

  // A second token, requested with contents read, is used only to read the repository's default
  // branch.
  auto token = installation_token(github, *id, repo->name, Json{{"contents", "read"}});
  if (!token) return std::unexpected(std::move(token.error()));
  auto info = github_get_json(github, github_api_url(github, *path), *token);
  if (!info) return std::unexpected(std::move(info.error()));
  if (const std::string* branch = string_at(*info, {"default_branch"})) {
    status.default_branch = *branch;
  }

  // Without administration read the rulesets are not asked for; the status is still returned, with
  // ruleset_error set and the ruleset fields as constructed.
  if (!permission_allows(status.permissions, "administration", "read")) {
    status.ruleset_error = std::string(kNeedsAdministrationRead);
    return status;
  }
  auto rulesets = check_required_rulesets(github, *id, repo->owner, repo->name);
  // A ruleset failure is recorded rather than returned, so the installation facts gathered so far
  // still reach the caller.
  if (!rulesets) {
    status.ruleset_error = std::move(rulesets.error());
    return status;
  }
  status.required_check_present = rulesets->present;
  status.required_check_pinned = rulesets->pinned;
  status.matching_rulesets = std::move(rulesets->names);
  return status;
}

}  // namespace quor::github
