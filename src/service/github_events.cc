#include "service/github_events.h"

#include <optional>
#include <string>
#include <utility>

#include "github/app_auth.h"
#include "github/events.h"
#include "service/decision_commit.h"
#include "service/github_access.h"

namespace quor::service {
namespace {

using canonical::Json;
using govern::RuntimeError;

// An event's attempt: its id, and its preparation (made without the lock).
struct PreparedEvent {
  std::string attempt_id;
  runtime::RuntimeResult<runtime::PreparedAttempt> attempt;
};

// The events' attempts in order, prepared without the runtime lock; nothing for an event that
// maps to no envelope. `project` has a repo.
std::vector<std::optional<PreparedEvent>> prepare_events(const Services& services,
                                                         const records::ProjectRecord& project,
                                                         const std::vector<Json>& events) {
  const github::GithubConfig& github = services.config.github;
  std::vector<std::optional<PreparedEvent>> out;
  out.reserve(events.size());
  for (const Json& event : events) {
    auto envelope = github::github_event_to_envelope(github, project.id, *project.repo, event);
    if (!envelope) {
      out.emplace_back();
      continue;
    }
    std::string attempt_id = envelope->attempt_id;
    auto attempt = services.runtime.prepare_attempt(std::move(*envelope));
    // The event already happened on GitHub: a hold of it is reviewed, never carried out again.
    if (attempt) attempt->hold = runtime::Hold::kRecordOnly;
    out.emplace_back(PreparedEvent{std::move(attempt_id), std::move(attempt)});
  }
  return out;
}

}  // namespace

ServiceResult<GithubSync> import_github_events(Services& services,
                                               const records::ProjectRecord& project,
                                               std::vector<Json> events) {
  if (!project.repo) return std::unexpected(ServiceError::invalid(std::string(kNoRepoAttached)));
  const std::vector<std::optional<PreparedEvent>> prepared =
      prepare_events(services, project, events);

  const auto import = [&](runtime::Runtime& rt) -> ServiceResult<GithubSync> {
    // Read again: a change made since `project` was read (an agent attached) is kept. A
    // project's id and repo never change once it exists, so the envelopes built from `project`
    // are the ones this project gives.
    auto current = rt.projects().get(project.id);
    if (!current) return std::unexpected(ServiceError::from(current.error()));
    EventImport counts;
    for (const std::optional<PreparedEvent>& event : prepared) {
      if (!event) {
        ++counts.skipped;
        continue;
      }
      auto stored = rt.envelope(event->attempt_id);
      if (stored) {
        ++counts.skipped;
        continue;
      }
      if (stored.error().kind() != RuntimeError::Kind::kEscrowNotFound) {
        return std::unexpected(ServiceError::from(stored.error()));
      }
      if (!event->attempt) return std::unexpected(ServiceError::from(event->attempt.error()));
      auto decision = rt.evaluate_prepared(*event->attempt);
      if (!decision) return std::unexpected(ServiceError::from(decision.error()));
      ++counts.imported;
    }
    current->last_sync_at = records::Timestamp::now();
    if (auto put = rt.projects().put(current->clone()); !put) {
      return std::unexpected(ServiceError::from(put.error()));
    }
    return GithubSync{counts, std::move(*current)};
  };

  // The group reads ahead the inputs of one evaluation: the events of one repository share its
  // project's rows.
  std::optional<runtime::EvaluationKey> reads;
  for (const std::optional<PreparedEvent>& event : prepared) {
    if (event && event->attempt) {
      reads = runtime::EvaluationKey::of(*event->attempt);
      break;
    }
  }
  auto piece = commit_decision(services, import, std::move(reads));
  // A failed commit kept nothing the piece wrote.
  if (piece.result && piece.commit_failure) return std::unexpected(*piece.commit_failure);
  return std::move(piece.result);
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

  return import_github_events(services, *project, std::move(*events));
}

}  // namespace quor::service
