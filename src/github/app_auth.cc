/*
 * Acts as the gateway's GitHub App. The App id and private key from the configuration yield a
 * fresh RS256 JWT. That JWT is used to find a repository's installation and to request
 * installation tokens narrowed to given permissions and, optionally, one repository. Each call
 * that talks to GitHub mints its own JWT and keeps no state between calls. list_installation_repos
 * chains these steps for every installation and merges the listings into one sorted vector.
 */
#include "github/app_auth.h"

#include <algorithm>
#include <ctime>

#include "canonical/json_stream.h"
#include "github/base_url.h"
#include "github/json_access.h"
#include "github/jwt.h"
#include "github/repo_path.h"
#include "github/transport.h"
#include "util/env.h"
#include "util/unicode.h"

namespace quor::github {
using canonical::Json;

std::optional<GithubRepoSummary> GithubRepoSummary::from_json(const Json& entry) {
  const std::string* full_name = string_at(entry, {"full_name"});
  if (full_name == nullptr) return std::nullopt;
  GithubRepoSummary summary;
  summary.full_name = *full_name;
  const Json* priv = member_at(entry, {"private"});
  // Only a JSON boolean true sets is_private; a missing member, or one holding text such as
  // "true", leaves it false.
  summary.is_private = priv != nullptr && priv->is_boolean() && priv->get<bool>();
  if (const std::string* pushed = string_at(entry, {"pushed_at"})) summary.pushed_at = *pushed;
  if (const std::string* url = string_at(entry, {"html_url"})) summary.html_url = *url;
  return summary;
}

std::optional<std::string> unescape_private_key(std::string_view raw) {
  std::string key;
  key.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    // Only the exact pair backslash then 'n' is replaced; a lone trailing backslash or a pair such
    // as "\t" is copied unchanged. For example, the six characters a\nb\n become four: a, line
    // break, b, line break.
    if (raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == 'n') {
      key += '\n';
      // Skips the 'n' so that it is not copied as well.
      ++i;
    } else {
      key += raw[i];
    }
  }
  // Tested after unescaping, so the blank check sees the key as it will be used.
  if (util::is_blank(key)) return std::nullopt;
  return key;
}

std::optional<std::string> github_app_private_key(const GithubConfig& github) {
  // An inline key wins even when a key file is also set; the file is then not opened at all.
  if (github.app_private_key) return github.app_private_key;
  if (!github.app_private_key_file) return std::nullopt;
  return util::read_utf8_file(*github.app_private_key_file);
}

bool github_app_configured(const GithubConfig& github) {
  // With no inline key this reads the key file, so each check costs a file read.
  return github.app_id.has_value() && github_app_private_key(github).has_value();
}

std::expected<std::string, std::string> github_app_jwt(const GithubConfig& github) {
  const auto& app_id = github.app_id;
  if (!app_id) return std::unexpected("QUOR_GITHUB_APP_ID is not set");
  const auto key = github_app_private_key(github);
  if (!key) return std::unexpected("QUOR_GITHUB_APP_PRIVATE_KEY is not set");
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  // The claims keep this key order, so they are streamed rather than written as a sorted value.
  std::string claims;
  canonical::JsonStream json(claims);
  json.begin_object();
  // The token is valid for 600 seconds, starting a minute in the past. For example, now = 1000
  // gives iat 940 and exp 1540.
  json.key("iat").number(now - 60);
  json.key("exp").number(now + 540);
  json.key("iss").string(*app_id);
  json.end_object();
  return sign_rs256_jwt(claims, *key);
}

std::expected<int64_t, std::string> installation_id_for_repo(const GithubConfig& github,
                                                             std::string_view owner,
                                                             std::string_view name) {
  auto path = repo_api_path(owner, name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto jwt = github_app_jwt(github);
  if (!jwt) return std::unexpected(std::move(jwt.error()));
  // This lookup is authorized by the App JWT itself, not by an installation token.
  auto answer = github_get_json(github, github_api_url(github, *path + "/installation"), *jwt);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const auto id = int64_at(*answer, {"id"});
  // Any answer without an integer "id" is reported as the App not being installed on the
  // repository.
  if (!id) return std::unexpected("GitHub App is not installed on this repository.");
  return *id;
}

std::expected<std::string, std::string> installation_token(
    const GithubConfig& github, int64_t installation_id,
    const std::optional<std::string>& repository, const Json& permissions) {
  auto jwt = github_app_jwt(github);
  if (!jwt) return std::unexpected(std::move(jwt.error()));
  Json body = Json::object();
  body["permissions"] = permissions;
  // Without a repository the request names no repository list, which is how
  // list_installation_repos asks for a token covering the installation as a whole.
  if (repository) body["repositories"] = Json::array({*repository});
  auto answer = github_send_json(
      github, "POST",
      github_api_url(github,
                     "/app/installations/" + std::to_string(installation_id) + "/access_tokens"),
      *jwt, std::move(body));
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::string* token = string_at(*answer, {"token"});
  if (token == nullptr) return std::unexpected("GitHub did not return an installation token.");
  return *token;
}

std::expected<std::string, std::string> repo_read_token(const GithubConfig& github,
                                                        std::string_view repo) {
  auto parts = split_repo(repo);
  if (!parts) return std::unexpected(std::move(parts.error()));
  auto id = installation_id_for_repo(github, parts->owner, parts->name);
  if (!id) return std::unexpected(std::move(id.error()));
  // Only the name is passed, because the installation found for the owner already fixes the
  // account.
  return installation_token(github, *id, parts->name, Json{{"contents", "read"}});
}

std::expected<std::vector<GithubRepoSummary>, std::string> list_installation_repos(
    const GithubConfig& github) {
  auto jwt = github_app_jwt(github);
  if (!jwt) return std::unexpected(std::move(jwt.error()));
  auto installations = github_get_json(github, github_api_url(github, "/app/installations"), *jwt);
  if (!installations) return std::unexpected(std::move(installations.error()));
  if (!installations->is_array()) {
    return std::unexpected("GitHub App installations response was not a list");
  }
  std::vector<GithubRepoSummary> repos;
  // Each installation costs one token request and one listing read, all under the single JWT
  // minted above.
  for (const Json& installation : *installations) {
    const auto id = int64_at(installation, {"id"});
    // An installation without an integer id is skipped silently, while any failed request aborts
    // the whole listing.
    if (!id) continue;
    auto token = installation_token(github, *id, std::nullopt, Json{{"contents", "read"}});
    if (!token) return std::unexpected(std::move(token.error()));
    auto listing =
        github_get_json(github, github_api_url(github, "/installation/repositories"), *token);
    if (!listing) return std::unexpected(std::move(listing.error()));
    const Json* entries = member_at(*listing, {"repositories"});
    // A listing without a "repositories" array contributes nothing instead of failing.
    if (entries == nullptr || !entries->is_array()) continue;
    for (const Json& entry : *entries) {
      if (auto summary = GithubRepoSummary::from_json(entry)) repos.push_back(std::move(*summary));
    }
  }
  // Newest push first (RFC 3339 texts of one form compare as times), unpushed last.
  std::stable_sort(repos.begin(), repos.end(),
                   [](const GithubRepoSummary& a, const GithubRepoSummary& b) {
                     // When either push time is missing, a goes first only if it has one and b
                     // does not. Two unpushed repositories compare equal, so stable_sort keeps
                     // their GitHub order.
                     if (!a.pushed_at || !b.pushed_at) return a.pushed_at && !b.pushed_at;
                     // A greater timestamp text sorts first, which gives descending push time.
                     return *a.pushed_at > *b.pushed_at;
                   });
  return repos;
}

}  // namespace quor::github
