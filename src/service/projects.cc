/*
 * Creates projects of three kinds (computer-use rooms, GitHub projects, the workspace) and adds
 * agents to existing ones. create_project chooses the path by the request's kind. The room and
 * GitHub paths trim their key field before locking, then scan the complete project list and return
 * a match rather than create a second project. Every write passes through stored, which turns a
 * runtime error into a ServiceError. attach_project_agent checks the name before it takes the
 * lock.
 */
#include "service/projects.h"

#include <algorithm>
#include <utility>

#include "github/events.h"
#include "util/ascii.h"
#include "util/random.h"
#include "util/unicode.h"

namespace quor::service {
namespace {

constexpr std::string_view kRoomKind = "computer_use";
constexpr std::string_view kWorkspaceKind = "workspace";

// Trimmed, then ASCII-lower-cased: the form in which agent names are compared and stored.
std::string agent_name(std::string_view text) {
  // Example: "  Claude" becomes "claude"; the stored list and every comparison use this form.
  return util::ascii_lower_copy(util::trim_unicode(text));
}

bool is_known_agent(std::string_view name) {
  // Called on agent_name's output, so only these exact lower-case spellings pass.
  return name == "cursor" || name == "claude" || name == "codex";
}

// The trimmed text, or nothing when it is absent or blank.
std::optional<std::string> trimmed(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view inner = util::trim_unicode(*text);
  // A value made only of spaces counts as absent, so it is refused as missing rather than stored
  // blank.
  if (inner.empty()) return std::nullopt;
  return std::string(inner);
}

ServiceResult<records::ProjectRecord> stored(runtime::RuntimeResult<records::ProjectRecord> put) {
  if (!put) return std::unexpected(ServiceError::from(put.error()));
  return std::move(*put);
}

ServiceResult<records::ProjectRecord> create_room(Services& services, const NewProject& request) {
  const auto name = trimmed(request.name);
  // A blank name is refused before the lock is taken.
  if (!name) return std::unexpected(ServiceError::invalid(std::string(kNameTheRoom)));
  auto rt = services.runtime.lock();
  auto projects = rt->projects().complete_list();
  if (!projects) return std::unexpected(ServiceError::from(projects.error()));
  for (records::ProjectRecord& existing : *projects) {
    // Only rooms are matched, on the trimmed name byte for byte; the request's agents are not
    // applied to a room that already exists.
    if (existing.kind == kRoomKind && existing.name == *name) return std::move(existing);
  }
  records::ProjectRecord room;
  room.id = "project-" + util::uuid_v4();
  room.name = *name;
  room.kind = std::string(kRoomKind);
  room.repo = *name;  // a room's repo is its name
  // Unlike GitHub projects, a room's agents are not checked against the known three, and repeats
  // are kept.
  for (const std::string& agent : request.agents) room.agents.push_back(agent_name(agent));
  room.system = std::string(kRoomKind);
  room.created_at = records::Timestamp::now();
  return stored(rt->projects().put(std::move(room)));
}

ServiceResult<records::ProjectRecord> create_github_project(Services& services,
                                                            const NewProject& request) {
  const auto repo = trimmed(request.repo);
  if (!repo) return std::unexpected(ServiceError::invalid(std::string(kPickARepository)));
  auto rt = services.runtime.lock();
  auto projects = rt->projects().complete_list();
  if (!projects) return std::unexpected(ServiceError::from(projects.error()));
  // Any kind: a room named like the repository answers too, its repo being its name.
  for (records::ProjectRecord& existing : *projects) {
    // Only repo is compared; the request's name and agents are not applied to the project found.
    if (existing.repo == *repo) return std::move(existing);
  }
  records::ProjectRecord project = github::new_github_project(*repo);
  if (auto name = trimmed(request.name)) project.name = std::move(*name);
  for (const std::string& agent : request.agents) {
    std::string name = agent_name(agent);
    // Unknown names are dropped silently here, while attach_project_agent refuses them.
    if (is_known_agent(name)) project.agents.push_back(std::move(name));
  }
  return stored(rt->projects().put(std::move(project)));
}

}  // namespace

ServiceResult<records::ProjectRecord> create_project(Services& services,
                                                     const NewProject& request) {
  if (request.kind == kRoomKind) return create_room(services, request);
  if (request.kind == kWorkspaceKind) {
    auto rt = services.runtime.lock();
    // The workspace project is keyed by the watched folder; no field of the request is used.
    return stored(rt->projects().ensure_workspace(services.watch_root));
  }
  return create_github_project(services, request);
}

ServiceResult<records::ProjectRecord> attach_project_agent(Services& services,
                                                           std::string_view project_id,
                                                           std::string_view agent) {
  std::string name = agent_name(agent);
  // The name is refused before the lock, so a bad name costs no lookup.
  if (!is_known_agent(name)) {
    return std::unexpected(ServiceError::invalid(std::string(kUnknownAgent)));
  }
  auto rt = services.runtime.lock();
  auto project = rt->projects().get(project_id);
  if (!project) return std::unexpected(ServiceError::from(project.error()));
  std::vector<std::string>& agents = project->agents;
  // A list made at creation keeps its order and repeats until a name is added.
  if (std::find(agents.begin(), agents.end(), name) == agents.end()) {
    agents.push_back(std::move(name));
    // Sorting happens only after an addition. Example: a created list ["codex","claude"] with
    // "cursor" attached becomes ["claude","codex","cursor"].
    std::sort(agents.begin(), agents.end());
  }
  // The project is put even when the agent was already listed.
  return stored(rt->projects().put(std::move(*project)));
}

}  // namespace quor::service
