/*
 * Turns the repositories a GitHub credential can see into stored projects. Listing runs before the
 * runtime lock, through the App's installations or, without it, the development token, whose list
 * is cut to the one repository the caller names. Then, under one lock hold, each listed repository
 * is matched to a stored project by repo name with ASCII case ignored, and unmatched ones get a
 * new GitHub project. The reply separates created from existing projects and counts every stored
 * GitHub project.
 */
#include "service/discovery.h"

#include <utility>
#include <vector>

#include "github/app_auth.h"
#include "github/events.h"
#include "github/repo_reads.h"
#include "service/github_access.h"
#include "util/ascii.h"
#include "util/unicode.h"

namespace quor::service {
namespace {

using canonical::Json;

// Every stored project, or the store's text: a list that cannot be read must never count as
// "no projects", or every listed repository would get a second project.
std::expected<std::vector<records::ProjectRecord>, std::string> stored_projects(
    const runtime::Runtime& rt) {
  // A failed read becomes the store's text, which the caller returns as an invalid request.
  auto projects = rt.projects().complete_list();
  if (!projects) return std::unexpected(projects.error().to_string());
  return std::move(*projects);
}

}  // namespace

ServiceResult<Json> discover_github_projects(Services& services,
                                             const std::optional<std::string>& repo) {
  const github::GithubConfig& github = services.config.github;

  std::vector<github::GithubRepoSummary> listing;
  if (github::github_app_configured(github)) {
    auto repos = github::list_installation_repos(github);
    if (!repos) return std::unexpected(ServiceError::invalid(std::move(repos.error())));
    listing = std::move(*repos);
  } else {
    const std::optional<std::string> token = development_token(services);
    if (!token) return std::unexpected(ServiceError::invalid(std::string(kNoGithubCredential)));
    auto repos = github::list_user_repos(github, *token);
    if (!repos) return std::unexpected(ServiceError::invalid(std::move(repos.error())));
    // An absent repo or one that trims to empty becomes "" and is refused just below.
    const std::string wanted(repo ? util::trim_unicode(*repo) : std::string_view());
    if (wanted.empty()) {
      return std::unexpected(ServiceError::invalid(std::string(kDiscoveryNeedsRepo)));
    }
    for (github::GithubRepoSummary& summary : *repos) {
      if (util::equals_ignoring_ascii_case(summary.full_name, wanted)) {
        listing.push_back(std::move(summary));
      }
    }
    if (listing.empty()) {
      return std::unexpected(ServiceError::invalid("The connected credential cannot access " +
                                                   wanted + ". Check its repository selection."));
    }
  }

  // The hold spans the read and every write, so no concurrent import can create a duplicate.
  auto rt = services.runtime.lock();
  auto projects = stored_projects(*rt);
  if (!projects) return std::unexpected(ServiceError::invalid(std::move(projects.error())));
  Json created = Json::array();
  Json existing = Json::array();
  for (const github::GithubRepoSummary& summary : listing) {
    // Linear search: the first stored project whose repo matches wins.
    const records::ProjectRecord* match = nullptr;
    for (const records::ProjectRecord& project : *projects) {
      if (project.repo && util::equals_ignoring_ascii_case(*project.repo, summary.full_name)) {
        match = &project;
        break;
      }
    }
    if (match != nullptr) {
      existing.push_back(match->to_value());
      continue;
    }
    auto stored = rt->projects().put(github::new_github_project(summary.full_name));
    // Returns at once; projects put earlier in this loop stay stored.
    if (!stored) return std::unexpected(ServiceError::from(stored.error()));
    created.push_back(stored->to_value());
    projects->push_back(std::move(*stored));  // a later entry of the same name finds it
  }
  // Counts all stored GitHub projects, not only listed ones: 3 stored before plus 2 created gives
  // 5.
  uint64_t github_projects = 0;
  for (const records::ProjectRecord& project : *projects) {
    if (project.kind == "github") ++github_projects;
  }
  Json result = Json::object();
  result["created"] = std::move(created);
  result["existing"] = std::move(existing);
  result["total_installed_repositories"] = github_projects;
  return result;
}

}  // namespace quor::service
