#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "github/config.h"
#include "records/project.h"
#include "runtime/runtime.h"
#include "service/error.h"
#include "service/services.h"

// GitHub events imported as attempts of a project. Each event that maps to an envelope is
// decided once, under the attempt id "github-{event id}"; a later sync finds it stored and
// skips it. No check run is published for imported events, and a held one never binds
// execution: approving it records the review and writes nothing to GitHub.
namespace quor::service {

inline constexpr std::string_view kNoRepoAttached = "This project has no GitHub repo attached.";
inline constexpr std::string_view kOnlyGithubProjects = "Only GitHub projects pull from GitHub.";

struct EventImport {
  uint64_t imported = 0;  // events evaluated now
  uint64_t skipped = 0;   // events without an envelope, and attempts already stored
};

struct GithubSync {
  EventImport counts;
  records::ProjectRecord project;  // as stored, with the new last_sync_at
};

// Decides the events of `project` (as read before; it needs its repo) in order, and stamps the
// project's last_sync_at and stores it. The road of every decision: the envelopes are built and
// prepared without the runtime lock, then decided in one piece of the group committer's next
// transaction, which reads the project again (a change made meanwhile, an attached agent, is
// kept) and stamps it. A stored attempt is skipped; a look-up that fails (an unreadable row, a
// store error) stops the import with the store's text rather than evaluating the attempt again
// over its old rows. An evaluation failure stops the import: the attempts decided before it
// stay, the project is not stamped. A failed commit keeps nothing and is the import's error.
ServiceResult<GithubSync> import_github_events(Services& services,
                                               const records::ProjectRecord& project,
                                               std::vector<canonical::Json> events);

// The sync of a GitHub project (POST /api/projects/:id/sync): reads the project and the
// development token under the lock, chooses the token without it (the App's read token of the
// repository when the App is configured, else the development token), reads the events without
// the lock, then imports them (import_github_events). Errors, all invalid: the project
// look-up's text ("no project {id}"), "Only GitHub projects pull from GitHub.", "This project
// has no GitHub repo attached.", the token's or listing's text, "Install the GitHub App first,
// or connect a local/dev fallback token.", an evaluation's or the store's text.
ServiceResult<GithubSync> sync_github_project(Services& services, std::string_view project_id);

}  // namespace quor::service
