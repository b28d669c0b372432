#include "service/watch.h"

#include <string_view>
#include <utility>

#include "workspace/repo_identity.h"

namespace quor::service {
namespace {

// The project an attempt of this repository belongs to. A projects row that does not read
// could be that project: the attempt would lose its project's mode and protection, so that is a
// failure, never "no project".
ServiceResult<std::optional<std::string>> project_for(const runtime::Runtime& rt,
                                                      std::string_view slug) {
  auto projects = rt.complete_projects();
  if (!projects) return std::unexpected(ServiceError::from(projects.error()));
  return workspace::find_observed_github_project(*projects, slug);
}

}  // namespace

ServiceResult<std::optional<canonical::Json>> record_watch_canary(Services& services,
                                                                  const WatchCanary& canary) {
  auto rt = services.runtime.lock();
  auto found = project_for(*rt, canary.repo);
  if (!found) return std::unexpected(found.error());
  const std::optional<std::string>& project = *found;
  if (!project) return std::optional<canonical::Json>();
  std::optional<std::string_view> session;
  if (canary.session_id) session = *canary.session_id;
  auto record =
      rt->record_capture_canary(canary.canary_id, *project, canary.repo, canary.agent_id, session);
  if (!record) return std::unexpected(ServiceError::from(record.error()));
  return std::optional<canonical::Json>(std::move(*record));
}

ServiceResult<void> supersede_watch_paths(Services& services,
                                          const std::vector<std::string>& paths) {
  auto rt = services.runtime.lock();
  if (auto done = rt->supersede_watch_escrows(paths); !done) {
    return std::unexpected(ServiceError::from(done.error()));
  }
  return {};
}

WatchDecision decide_watch_attempt(Services& services, records::CanonicalActionEnvelope envelope) {
  WatchDecision outcome;
  const std::vector<std::string> paths = records::watch_attempt_paths(envelope);
  auto rt = services.runtime.lock();
  auto project = project_for(*rt, envelope.repo.value_or(""));
  if (!project) {
    outcome.decision = std::unexpected(project.error());
    return outcome;
  }
  if (*project && envelope.payload.is_object()) envelope.payload["project_id"] = **project;
  if (auto done = rt->supersede_watch_escrows(paths); !done) {
    outcome.supersede_error = ServiceError::from(done.error());
  }
  if (rt->recent_hook_write(paths)) return outcome;  // the agent's hook already reported it
  auto decision = rt->evaluate_attempt(std::move(envelope));
  if (decision) {
    outcome.decision = std::move(*decision);
  } else {
    outcome.decision = std::unexpected(ServiceError::from(decision.error()));
  }
  return outcome;
}

}  // namespace quor::service
