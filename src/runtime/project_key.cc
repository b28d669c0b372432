/*
 * Picks an envelope's project key. A non-empty string project_id in the payload wins. Then a
 * "cursor-workspace" source or the "workspace-watch" tool gives "workspace". Then comes the repo,
 * else "github".
 */
#include "runtime/project_key.h"

namespace quor::runtime {

std::string envelope_project_key(const records::CanonicalActionEnvelope& envelope) {
  const auto& payload = envelope.payload;
  if (payload.is_object()) {
    const auto& object = payload.get_ref<const canonical::Json::object_t&>();
    // An empty or non-string project_id is skipped, so the source and tool checks still apply.
    if (auto it = object.find("project_id"); it != object.end() && it->second.is_string() &&
                                             !it->second.get_ref<const std::string&>().empty()) {
      return it->second.get<std::string>();
    }
    if (auto it = object.find("source");
        it != object.end() && it->second.is_string() && it->second == "cursor-workspace") {
      return "workspace";
    }
  }
  if (envelope.tool_id == "workspace-watch") return "workspace";
  if (!envelope.repo) return "github";
  return *envelope.repo;
}

}  // namespace quor::runtime
