#include "service/watch.h"

#include <sys/types.h>

#include <algorithm>
#include <map>
#include <string_view>
#include <utility>

#include "govern/class_choice.h"
#include "service/decision_commit.h"
#include "util/error_code.h"
#include "workspace/files.h"
#include "workspace/paths.h"
#include "workspace/repo_identity.h"

namespace quor::service {
namespace {

// The project an attempt of this repository belongs to. A projects row that does not read
// could be that project: the attempt would lose its project's mode and protection, so that is a
// failure, never "no project".
ServiceResult<std::optional<std::string>> project_for(const runtime::Runtime& rt,
                                                      std::string_view slug) {
  auto projects = rt.projects().complete_list();
  if (!projects) return std::unexpected(ServiceError::from(projects.error()));
  return workspace::find_observed_github_project(*projects, slug);
}

// Withdraws the held watch attempts of `paths` within a larger transaction, in a scope of its
// own: the batch goes on when it fails. The failure, when one is known now.
std::optional<ServiceError> supersede(runtime::Runtime& rt, const std::vector<std::string>& paths) {
  std::optional<ServiceError> failed;
  bool ran = false;
  rt.best_effort([&]() -> runtime::RuntimeResult<void> {
    ran = true;
    auto done = rt.supersede_watch_escrows(paths);
    if (!done) failed = ServiceError::from(done.error());
    return done;
  });
  // The scope could not begin (writes stopped, say): withdrawing alone meets and names the
  // same failure, if there is anything to withdraw.
  if (!ran) {
    if (auto done = rt.supersede_watch_escrows(paths); !done) {
      failed = ServiceError::from(done.error());
    }
  }
  return failed;
}

// A batch names every tracked name of a changed file (hard links). Where names of one file
// differ in class, the room's state chooses among them as for a hook's call: one file, one
// decision. An lstat per path of a batch of more than one; nothing to choose for a secret change,
// which a secret in the text or a name makes whatever the other names.
govern::ClassChoice names_choice(const Services& services,
                                 const records::CanonicalActionEnvelope& envelope,
                                 const std::vector<std::string>& paths) {
  if (paths.size() < 2 || envelope.action_class == records::ActionClass::kSecretChange) return {};
  std::map<std::pair<dev_t, ino_t>, std::vector<std::string>> by_file;
  for (const std::string& path : paths) {
    const auto info =
        workspace::lstat_path(workspace::join_path(services.hook_files.folder(), path));
    if (info && info->kind == workspace::FileKind::kRegular && info->names > 1) {
      by_file[{info->device, info->inode}].push_back(path);
    }
  }
  govern::OtherNames other_names;
  for (const auto& [file, names] : by_file) {
    if (names.size() < 2) continue;
    for (const std::string& name : names) {
      for (const std::string& other : names) {
        if (other != name) other_names[name].push_back(other);
      }
    }
  }
  if (other_names.empty()) return {};
  std::vector<std::string> sorted = paths;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  return govern::path_class_choice(sorted, other_names);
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
  auto record = rt->capture().record_canary(canary.canary_id, *project, canary.repo,
                                            canary.agent_id, session);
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

WatchDecision decide_watch_attempt(Services& services, records::CanonicalActionEnvelope envelope,
                                   const std::set<std::string>& disregarded) {
  const std::vector<std::string> paths = records::watch_attempt_paths(envelope);
  const std::string repo = envelope.repo.value_or("");
  // The evaluated envelope names its project in the payload, which the prepared attempt's
  // digests cover: it is prepared before the lock for the project found now, and prepared
  // again in the piece in the rare case that the project changed meanwhile.
  const auto naming = [&](const std::optional<std::string>& project) {
    records::CanonicalActionEnvelope named = envelope.clone();
    if (project && named.payload.is_object()) named.payload["project_id"] = *project;
    return named;
  };
  std::optional<std::string> assumed;
  services.runtime.with([&](const runtime::Runtime& rt) {
    if (auto project = project_for(rt, repo)) assumed = std::move(*project);
  });
  const govern::ClassChoice choice = names_choice(services, envelope, paths);
  const runtime::RuntimeResult<runtime::PreparedAttempt> prepared =
      services.runtime.prepare_attempt(naming(assumed), choice);

  std::optional<runtime::RuntimeResult<runtime::PreparedAttempt>> prepared_again;
  const auto decide = [&](runtime::Runtime& rt) {
    WatchDecision outcome;
    auto project = project_for(rt, repo);
    if (!project) {
      outcome.decision = std::unexpected(project.error());
      return outcome;
    }
    const runtime::RuntimeResult<runtime::PreparedAttempt>* attempt = &prepared;
    if (*project != assumed) {
      attempt = &prepared_again.emplace(rt.prepare_attempt(naming(*project), choice));
    }
    // The agent's hook already reported some of it in this room, and its tool ran: the batch is
    // set aside whole and withdraws nothing (a pending review of an earlier change stays
    // pending). A mark of another room, or of no known content, stands for nothing here.
    // The room is the one the attempt is decided in.
    std::optional<std::string> room;
    if (*attempt) room = (*attempt)->project_key;
    for (runtime::HookWriteMark& mark : rt.capture().recent_hook_marks(paths)) {
      if (disregarded.contains(mark.path) || !room || mark.project_id != room ||
          !mark.content_sha256) {
        continue;
      }
      outcome.hook_written.push_back({std::move(mark.path), std::move(*mark.content_sha256)});
    }
    if (!outcome.hook_written.empty()) return outcome;
    if (!*attempt) {
      outcome.decision = std::unexpected(ServiceError::from(attempt->error()));
      return outcome;
    }
    // Withdrawn and decided together: a batch that cannot be decided now (a store fault, a row
    // that does not read) withdraws nothing either, and is decided whole when tried again.
    auto decision = rt.transaction([&]() -> runtime::RuntimeResult<records::GatewayDecision> {
      outcome.supersede_error = supersede(rt, paths);
      return rt.evaluate_prepared(**attempt);
    });
    if (decision) {
      outcome.decision = std::move(*decision);
    } else {
      outcome.decision = std::unexpected(ServiceError::from(decision.error()));
    }
    return outcome;
  };
  auto committed = commit_decision(services, decide, prepared);
  WatchDecision outcome = std::move(committed.result);
  // Nothing the piece wrote was kept: a decision is that failure. A batch set aside wrote
  // nothing.
  if (const std::optional<ServiceError>& failed = committed.commit_failure) {
    if (outcome.decision && *outcome.decision) outcome.decision = std::unexpected(*failed);
  }
  return outcome;
}

bool may_pass(const ServiceError& error) {
  if (!error.cause) return false;
  const std::optional<util::ErrorCode> code = error.cause->store_code();
  // A refusal of the request itself, or a record that is not there, stays as it is.
  return code && *code != util::ErrorCode::kInvalid && *code != util::ErrorCode::kNotFound;
}

}  // namespace quor::service
