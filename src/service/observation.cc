/*
 * Classifies a project's files and stores the result on the project. observe_project copies the
 * project's kind, id, repo and the vault token under one hold of the runtime lock. With the lock
 * released, it either fetches the repository tree through classify_github_tree, does nothing for a
 * room, or scans the watched folder. A second hold reads the project again and hands it, with the
 * summary or the error text, to record_classification. classify_repo_tree gives a fetched tree the
 * same summary shape a folder scan has.
 */
#include "service/observation.h"

#include <optional>
#include <string>
#include <utility>

#include "github/app_auth.h"
#include "github/repo_path.h"
#include "github/repo_reads.h"
#include "workspace/repo_identity.h"
#include "workspace/scan.h"

namespace quor::service {
namespace {

// What a classification gave: a summary, an error text, or neither (a room).
struct Classified {
  // Each return of classify_github_tree sets exactly one of these; a room leaves both empty, and
  // that is what reaches record_classification.
  std::optional<govern::ClassificationSummary> summary;
  std::optional<std::string> error;
};

// An "owner/name" whose halves may stand in a request path.
bool is_safe_repo(std::string_view repo) {
  // Both halves must also pass repo_api_path, so a repo that splits but cannot form a request path
  // is refused here, before any token is sought.
  auto parts = github::split_repo(repo);
  return parts && github::repo_api_path(parts->owner, parts->name).has_value();
}

Classified classify_github_tree(const github::GithubConfig& github,
                                const std::optional<std::string>& repo,
                                std::optional<std::string> fallback) {
  // Refusals come in this order: no repo, a repo that is not owner/name, no token, then the tree
  // read's own error; each becomes stored text, not a failed call.
  if (!repo) return {std::nullopt, std::string(kNoRepoToClassify)};
  if (!is_safe_repo(*repo)) return {std::nullopt, std::string(github::kRepoFormatError)};
  std::optional<std::string> token;
  if (github::github_app_configured(github)) {
    // The App decides alone: without its installation the development token is not tried.
    if (auto read_token = github::repo_read_token(github, *repo)) token = std::move(*read_token);
  } else {
    // Without the App, the token read under the lock (or the configured fallback) is used as
    // given; it may still be absent.
    token = std::move(fallback);
  }
  if (!token) return {std::nullopt, std::string(kNoTreeCredential)};
  auto tree = github::read_repo_tree(github, *token, *repo);
  if (!tree) return {std::nullopt, std::move(tree.error())};
  return {classify_repo_tree(std::move(*tree)), std::nullopt};
}

}  // namespace

govern::ClassificationSummary classify_repo_tree(github::RepoTree tree) {
  govern::ClassificationSummary summary =
      govern::summarize_classification(std::move(tree.blob_paths));
  // Non-blob entries add to whatever summarize_classification already counted as ignored.
  summary.ignored += tree.other_entries;
  summary.truncated = tree.truncated;
  return summary;
}

ServiceResult<records::ProjectRecord> observe_project(Services& services,
                                                      std::string_view project_id) {
  std::string kind;
  std::string id;
  std::optional<std::string> repo;
  std::optional<std::string> fallback;
  {
    auto rt = services.runtime.lock();
    auto project = rt->projects().get(project_id);
    if (!project) return std::unexpected(ServiceError::from(project.error()));
    kind = std::move(project->kind);
    id = std::move(project->id);
    repo = std::move(project->repo);
    fallback = rt->github().token();
  }
  // The vault's token comes first; the configured fallback is used only when the vault holds none.
  if (!fallback) fallback = services.config.github.fallback_token;

  // Without the lock: GitHub, git and the folder walk may take long.
  const bool room = kind == "computer_use";
  // Example: a github project with repo "acme/site" gets "repo:acme/site"; a room whose repo is
  // unset gets "repo:" followed by its id.
  std::string skill_id = "repo:";
  Classified classified;
  if (kind == "github" || room) {
    skill_id += repo.value_or(id);
    if (!room) classified = classify_github_tree(services.config.github, repo, std::move(fallback));
  } else {
    skill_id += workspace::repo_slug_for_dir(services.watch_root, services.config.github.web_host);
    // The scan always yields a summary, so no error is recorded for the workspace.
    classified.summary = workspace::scan_workspace(services.watch_root);
  }

  auto rt = services.runtime.lock();
  // Read again: only the observation's own fields change.
  auto current = rt->projects().get(project_id);
  // A project deleted while the lock was released fails the call here, after the remote work is
  // already done.
  if (!current) return std::unexpected(ServiceError::from(current.error()));
  auto recorded = rt->record_classification(
      std::move(*current), skill_id, std::move(classified.summary), std::move(classified.error));
  if (!recorded) return std::unexpected(ServiceError::from(recorded.error()));
  return std::move(*recorded);
}

}  // namespace quor::service
