/*
 * Reads GitHub with a caller-supplied bearer token through github_user_get_json: a repository
 * list, a repository's recursive Git tree reached through its default branch, and the token's
 * login. Each function turns a transport failure or an answer of the wrong shape into error text.
 * Members are read through the json_access helpers, so missing or mistyped fields fall back to a
 * default or are skipped instead of throwing.
 */
#include "github/repo_reads.h"

#include "github/base_url.h"
#include "github/json_access.h"
#include "github/repo_path.h"
#include "github/transport.h"

namespace quor::github {

using canonical::Json;

std::expected<std::vector<GithubRepoSummary>, std::string> list_user_repos(
    const GithubConfig& github, std::string_view token) {
  auto answer = github_user_get_json(github, github_api_url(github, kUserReposPath), token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (!answer->is_array()) return std::unexpected("GitHub repo list was not a list");
  std::vector<GithubRepoSummary> repos;
  for (const Json& entry : *answer) {
    // An entry that from_json does not accept is dropped without failing the listing, so the
    // result can be shorter than GitHub's page.
    if (auto summary = GithubRepoSummary::from_json(entry)) repos.push_back(std::move(*summary));
  }
  return repos;
}

std::expected<RepoTree, std::string> read_repo_tree(const GithubConfig& github,
                                                    std::string_view token,
                                                    std::string_view repo_text) {
  auto repo = split_repo(repo_text);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto path = repo_api_path(repo->owner, repo->name);
  if (!path) return std::unexpected(std::move(path.error()));
  // The repository's own answer is fetched only for its default branch; a missing or non-text
  // branch falls back to "main".
  auto info = github_user_get_json(github, github_api_url(github, *path), token);
  if (!info) return std::unexpected(std::move(info.error()));
  const std::string* default_branch = string_at(*info, {"default_branch"});
  const std::string branch = default_branch != nullptr ? *default_branch : "main";
  // The branch comes from GitHub's answer; the tree's place in the path is one segment.
  auto branch_path = encode_path_segment(branch, "default branch");
  if (!branch_path) return std::unexpected(std::move(branch_path.error()));
  auto tree = github_user_get_json(
      github, github_api_url(github, *path + "/git/trees/" + *branch_path + "?recursive=1"), token);
  if (!tree) return std::unexpected(std::move(tree.error()));

  RepoTree listed;
  const Json* truncated = member_at(*tree, {"truncated"});
  // Anything but a JSON true, a missing flag included, reads as not truncated.
  listed.truncated = truncated != nullptr && truncated->is_boolean() && truncated->get<bool>();
  const Json* entries = member_at(*tree, {"tree"});
  if (entries == nullptr || !entries->is_array()) {
    return std::unexpected("GitHub tree listing was not a list");
  }
  for (const Json& entry : *entries) {
    const std::string* type = string_at(entry, {"type"});
    const std::string* file = string_at(entry, {"path"});
    // A malformed entry, for example one without a text path, is counted in other_entries and does
    // not fail the listing.
    if (type == nullptr || *type != "blob" || file == nullptr) {
      ++listed.other_entries;
    } else {
      listed.blob_paths.push_back(*file);
    }
  }
  return listed;
}

std::expected<std::string, std::string> github_login_for_token(const GithubConfig& github,
                                                               std::string_view token) {
  auto answer = github_user_get_json(github, github_api_url(github, "/user"), token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const std::string* login = string_at(*answer, {"login"});
  if (login == nullptr) return std::unexpected("GitHub did not return a login. Check the token.");
  return *login;
}

}  // namespace quor::github
