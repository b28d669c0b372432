#include "control_plane/status_cards.h"

namespace quor::control_plane {
namespace {

// The last normal component of a path: components are separated by '/', and empty and "."
// components are passed over; a path whose last such component is ".." has none ("/", "",
// "a/..").
std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

}  // namespace

std::string org_display_name(const std::optional<std::string>& org, std::string_view watch_root) {
  if (org) return *org;
  if (auto name = last_component(watch_root)) return std::string(*name);
  return "Local workspace";
}

std::string_view gateway_profile_label(const std::optional<std::string>& profile) {
  if (!profile) return "local";
  if (*profile == "staging") return "staging";
  if (*profile == "self_hosted" || *profile == "self-hosted") return "self-hosted";
  if (*profile == "production") return "managed";
  return "local";
}

std::string custody_sentence(const std::optional<std::string>& custody, std::string_view label) {
  if (custody) return *custody;
  if (label == "managed") return "Stored in the managed project workspace.";
  if (label == "self-hosted") {
    return "Stored in this organization's self-hosted Postgres deployment.";
  }
  return "Stays on this machine until you say otherwise.";
}

bool heartbeat_counts(const std::optional<canonical::Json>& heartbeat,
                      const std::optional<std::string>& project) {
  if (!heartbeat || !heartbeat->is_object()) return false;
  const auto& object = heartbeat->get_ref<const canonical::Json::object_t&>();
  const auto id = object.find("project_id");
  if (id == object.end() || !id->second.is_string()) return false;
  return !project || id->second.get_ref<const std::string&>() == *project;
}

}  // namespace quor::control_plane
