#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "github/config.h"

// The gateway as a GitHub App: its identity from the configuration, its short-lived RS256 token,
// its installation on a repository, and installation tokens narrowed to the permissions and
// the one repository that a single operation needs. Nothing is cached: the key file is read
// again, and new tokens made, on every call; installation tokens are dropped
// after their one operation and never revoked.
namespace quor::github {

// One repository of a listing.
struct GithubRepoSummary {
  std::string full_name;                 // "owner/name"
  bool is_private = false;               // GitHub's "private"
  std::optional<std::string> pushed_at;  // GitHub's timestamp of the last push
  std::string html_url;                  // empty when GitHub gave none

  // One entry of a listing; nothing when it has no text "full_name". A "private" that is not
  // a boolean reads as false; a "pushed_at" or "html_url" that is not text as absent or empty.
  static std::optional<GithubRepoSummary> from_json(const canonical::Json& entry);
};

// The inline key text with every two-character "\n" turned into a line break, when that is
// not blank (returned untrimmed); else nothing. Keys pasted into one line carry their line
// breaks that way.
std::optional<std::string> unescape_private_key(std::string_view raw);

// The inline private key, else the whole contents of the key file, unchanged, also when
// empty; an unreadable file counts as no key. The file is read on every call.
std::optional<std::string> github_app_private_key(const GithubConfig& github);

// Both the App id and a private key are present.
bool github_app_configured(const GithubConfig& github);

// The App's token: claims {"iat": now - 60, "exp": now + 540, "iss": App id} in that order,
// signed with RS256. Fails with "QUOR_GITHUB_APP_ID is not set", "QUOR_GITHUB_APP_PRIVATE_KEY
// is not set", or the crypto library's text.
std::expected<std::string, std::string> github_app_jwt(const GithubConfig& github);

// GET /repos/{owner}/{name}/installation with the App token; the answer's integer "id".
std::expected<int64_t, std::string> installation_id_for_repo(const GithubConfig& github,
                                                             std::string_view owner,
                                                             std::string_view name);

// POST /app/installations/{id}/access_tokens with {"permissions": permissions} and, when a
// repository name is given, {"repositories": [name]}; the answer's text "token".
std::expected<std::string, std::string> installation_token(
    const GithubConfig& github, int64_t installation_id,
    const std::optional<std::string>& repository, const canonical::Json& permissions);

// An installation token limited to {"contents": "read"} on the repository "owner/name".
std::expected<std::string, std::string> repo_read_token(const GithubConfig& github,
                                                        std::string_view repo);

// Every repository that the App's installations reach (first page of each listing), newest
// push first, those without a push time last, ties in GitHub's order. The first failure ends
// the listing.
std::expected<std::vector<GithubRepoSummary>, std::string> list_installation_repos(
    const GithubConfig& github);

}  // namespace quor::github
