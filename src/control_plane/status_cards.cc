/*
 * Turns optional settings and meta values into the text of the state view's organisation,
 * environment and custody cards, and decides whether a hook heartbeat counts; the label returned
 * by gateway_profile_label is what custody_sentence chooses its sentence by.
 */
#include "control_plane/status_cards.h"

#include "util/path_name.h"

namespace quor::control_plane {

std::string org_display_name(const std::optional<std::string>& org, std::string_view watch_root) {
  if (org) return *org;
  // With no organisation set, the last component of the watched path names the card; when that
  // yields nothing, the fixed name below is used.
  if (auto name = util::last_path_name(watch_root)) return std::string(*name);
  return "Local workspace";
}

std::string_view gateway_profile_label(const std::optional<std::string>& profile) {
  if (!profile) return "local";
  if (*profile == "staging") return "staging";
  if (*profile == "self_hosted" || *profile == "self-hosted") return "self-hosted";
  if (*profile == "production") return "managed";
  // Any other profile, including a differently cased "Production", falls back to local.
  return "local";
}

std::string custody_sentence(const std::optional<std::string>& custody, std::string_view label) {
  if (custody) return *custody;
  if (label == "managed") return "Stored in the managed project workspace.";
  if (label == "self-hosted") {
    return "Stored in this organization's self-hosted Postgres deployment.";
  }
  // Only "managed" and "self-hosted" have their own sentence; "staging" and "local" share this
  // one.
  return "Stays on this machine until you say otherwise.";
}

bool heartbeat_counts(const std::optional<canonical::Json>& heartbeat,
                      const std::optional<std::string>& project) {
  if (!heartbeat || !heartbeat->is_object()) return false;
  const auto& object = heartbeat->get_ref<const canonical::Json::object_t&>();
  const auto id = object.find("project_id");
  if (id == object.end() || !id->second.is_string()) return false;
  // With no project selected, any heartbeat whose project_id is a string counts.
  return !project || id->second.get_ref<const std::string&>() == *project;
}

}  // namespace quor::control_plane
