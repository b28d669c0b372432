#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/project.h"
#include "service/error.h"
#include "service/services.h"

// Registering projects and the agents that work on them. Creation is idempotent by the
// project's natural key (a GitHub repository, a room's name, the one workspace): the look-up and
// the write run under one hold of the runtime lock, so simultaneous requests for the same key
// make one project.
namespace quor::service {

inline constexpr std::string_view kNameTheRoom = "Name this computer-use room.";
inline constexpr std::string_view kPickARepository = "Pick a GitHub repository.";
inline constexpr std::string_view kUnknownAgent = "agent must be cursor, codex, or claude";

// The request of POST /api/projects, as sent.
struct NewProject {
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> repo;
  std::vector<std::string> agents;
};

// By kind, compared exactly:
// - "computer_use": a room named by the trimmed name; the first room of exactly that name is
//   answered unchanged; else a new room (repo = name, agents trimmed and ASCII-lower-cased,
//   none dropped).
// - "workspace": the workspace project of the watched folder (the request's other fields are
//   not used).
// - any other text: a GitHub project of the trimmed repo; the first project of any kind whose
//   repo equals it is answered unchanged; else a new one named by the trimmed name when that is
//   not blank, with only the agents cursor, claude and codex (after trimming and lower-casing),
//   in request order, repeats kept.
// Fails (invalid) with "Name this computer-use room.", "Pick a GitHub repository." or the
// store's text. A project list that cannot be read, or that holds a row that does not read
// (it may be the project asked for), creates nothing.
ServiceResult<records::ProjectRecord> create_project(Services& services, const NewProject& request);

// Adds a known agent to the project's list when it is missing, then sorts the list bytewise;
// stores the project even when the list did not change. The agent is trimmed and
// ASCII-lower-cased; any name but cursor, claude and codex fails with "agent must be cursor,
// codex, or claude" before the project is looked up. Other failures (invalid): "no project
// {id}" or the store's text.
ServiceResult<records::ProjectRecord> attach_project_agent(Services& services,
                                                           std::string_view project_id,
                                                           std::string_view agent);

}  // namespace quor::service
