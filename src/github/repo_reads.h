#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "github/app_auth.h"
#include "github/config.h"

// Reads that work with any bearer token (a user's, a development token or an App installation
// token): the repositories a token can see, a repository's files straight from its Git tree
// (no clone), and the login a token belongs to. One or two GETs each; no state.
namespace quor::github {

// A repository's recursive tree as GitHub lists it: the path of every "blob" entry that has a
// text path, in GitHub's order, and how many entries are anything else.
struct RepoTree {
  std::vector<std::string> blob_paths;
  uint64_t other_entries = 0;  // folders, submodules, entries without a text path
  bool truncated = false;      // GitHub's flag: the listing stopped at its limit
};

inline constexpr std::string_view kUserReposPath =
    "/user/repos?per_page=100&sort=pushed&affiliation=owner,collaborator,organization_member";

// The first page (at most 100) of the token's repositories, in GitHub's order; entries without
// a text "full_name" are left out. Fails with "GitHub repo list was not a list" or the request's
// text.
std::expected<std::vector<GithubRepoSummary>, std::string> list_user_repos(
    const GithubConfig& github, std::string_view token);

// The repository's default branch ("main" when GitHub names none), then its recursive tree.
// Fails with "repo must be owner/name", "GitHub tree listing was not a list" or a request's
// text.
std::expected<RepoTree, std::string> read_repo_tree(const GithubConfig& github,
                                                    std::string_view token, std::string_view repo);

// GET /user; the answer's text "login", else "GitHub did not return a login. Check the token.".
std::expected<std::string, std::string> github_login_for_token(const GithubConfig& github,
                                                               std::string_view token);

}  // namespace quor::github
