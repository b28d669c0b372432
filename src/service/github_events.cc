#include "service/github_events.h"

#include <utility>

#include "github/app_auth.h"
#include "github/events.h"
#include "service/github_access.h"

namespace quor::service {

using canonical::Json;
using govern::RuntimeError;

ServiceResult<EventImport> import_github_events(runtime::Runtime& runtime,
                                                const github::GithubConfig& github,
                                                records::ProjectRecord& project,
                                                std::vector<Json> events) {
  if (!project.repo) return std::unexpected(ServiceError::invalid(std::string(kNoRepoAttached)));
  EventImport counts;
  for (const Json& event : events) {
    auto envelope = github::github_event_to_envelope(github, project.id, *project.repo, event);
    if (!envelope) {
      ++counts.skipped;
      continue;
    }
    auto stored = runtime.envelope(envelope->attempt_id);
    if (stored) {
      ++counts.skipped;
      continue;
    }
    if (stored.error().kind() != RuntimeError::Kind::kEscrowNotFound) {
      return std::unexpected(ServiceError::from(stored.error()));
    }
    // The event already happened on GitHub: a hold of it is reviewed, never carried out again.
    auto decision = runtime.evaluate_attempt(std::move(*envelope), runtime::Hold::kRecordOnly);
    if (!decision) return std::unexpected(ServiceError::from(decision.error()));
    ++counts.imported;
  }
  project.last_sync_at = records::Timestamp::now();
  if (auto put = runtime.projects().put(project.clone()); !put) {
    return std::unexpected(ServiceError::from(put.error()));
  }
  return counts;
}

ServiceResult<GithubSync> sync_github_project(Services& services, std::string_view project_id) {
  const github::GithubConfig& github = services.config.github;
  std::optional<records::ProjectRecord> project;
  std::optional<std::string> fallback;
  {
    auto rt = services.runtime.lock();
    auto found = rt->projects().get(project_id);
    if (!found) return std::unexpected(ServiceError::from(found.error()));
    if (found->kind != "github") {
      return std::unexpected(ServiceError::invalid(std::string(kOnlyGithubProjects)));
    }
    project = std::move(*found);
    fallback = rt->github().token();
  }
  if (!fallback) fallback = github.fallback_token;
  if (!project->repo) return std::unexpected(ServiceError::invalid(std::string(kNoRepoAttached)));

  // GitHub is called without the lock.
  std::string token;
  if (github::github_app_configured(github)) {
    auto read_token = github::repo_read_token(github, *project->repo);
    if (!read_token) return std::unexpected(ServiceError::invalid(std::move(read_token.error())));
    token = std::move(*read_token);
  } else if (fallback) {
    token = std::move(*fallback);
  } else {
    return std::unexpected(ServiceError::invalid(std::string(kNoGithubCredential)));
  }
  auto events = github::list_repo_events(github, token, *project->repo);
  if (!events) return std::unexpected(ServiceError::invalid(std::move(events.error())));

  auto rt = services.runtime.lock();
  // Read again: a change made while GitHub was being read (an agent attached) is kept.
  auto current = rt->projects().get(project_id);
  if (!current) return std::unexpected(ServiceError::from(current.error()));
  auto counts = import_github_events(*rt, github, *current, std::move(*events));
  if (!counts) return std::unexpected(std::move(counts.error()));
  return GithubSync{*counts, std::move(*current)};
}

}  // namespace quor::service
