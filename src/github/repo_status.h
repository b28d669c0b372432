#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "github/config.h"

// What the App can see of one repository before Protect is trusted: its installation (owner
// account and permissions), the default branch, and whether a repository ruleset requires the
// "Quor / ZOLT" status check pinned to this App, so that no other integration can satisfy it.
// Every call signs a new App token and asks for installation tokens limited to the one
// repository; nothing is cached.
namespace quor::github {

inline constexpr std::string_view kNeedsAdministrationRead =
    "The GitHub App needs Administration: read to verify repository rulesets.";
inline constexpr std::string_view kUnnamedRuleset = "Unnamed ruleset";

using PermissionMap = std::map<std::string, std::string>;  // name -> "read", "write", ...

struct GithubRepoStatus {
  int64_t installation_id = 0;
  std::string installation_account = "unknown";  // "/account/login" of the installation
  std::string default_branch = "main";
  PermissionMap permissions;  // the text-valued entries only
  bool required_check_present = false;
  bool required_check_pinned = false;
  std::vector<std::string> matching_rulesets;  // in GitHub's listing order
  // Why the rulesets were not inspected; then present and pinned are false and no names.
  std::optional<std::string> ruleset_error;

  // The eight members as a JSON value (keys sorted, like every value).
  canonical::Json to_value() const;
  // Compact text with the eight members in declaration order.
  void write_json(std::string& out) const;
};

struct RulesetCheck {
  bool present = false;  // some ruleset requires the context "Quor / ZOLT"
  bool pinned = false;   // ... with this App's id as its integration
  std::vector<std::string> names;
};

// The App id as a signed 64-bit decimal: an optional "+" or "-", then digits only, no
// overflow. Nothing otherwise, and then no required check counts as pinned.
std::optional<int64_t> parse_app_id(std::string_view text);

// "write" grants any level, "read" only a "read" request; absent or any other value: false.
bool permission_allows(const PermissionMap& permissions, std::string_view name,
                       std::string_view level);

// Installation lookup (App token), a {"contents": "read"} token and the repository read.
// Rulesets are inspected only when the installation grants Administration read; a ruleset
// failure becomes ruleset_error and never fails the status. Fails with "repo must be
// owner/name", "GitHub App is not installed on this repository." or a request's text.
std::expected<GithubRepoStatus, std::string> read_repo_status(const GithubConfig& github,
                                                              std::string_view repo);

// With an {"administration": "read"} token: the ruleset list (including parents), then each
// listed ruleset with an integer id, one after another. Neither enforcement state nor target
// branches are consulted. The first failed request ends the check with its text; a list answer
// that is not a list fails with "GitHub ruleset response was not a list.".
std::expected<RulesetCheck, std::string> check_required_rulesets(const GithubConfig& github,
                                                                 int64_t installation_id,
                                                                 std::string_view owner,
                                                                 std::string_view name);

}  // namespace quor::github
