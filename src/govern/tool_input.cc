#include "govern/tool_input.h"

#include <algorithm>
#include <array>

#include "govern/text_util.h"

namespace quor::govern {
namespace {

using canonical::Json;

// Members gather_text never descends into: where the action happens, not what it says.
// Sorted for binary search. ("files" is deliberately not among them.)
constexpr std::array<std::string_view, 23> kLocationMembers = [] {
  std::array<std::string_view, 23> names{
      "repo",       "name",        "repo_name",  "owner",  "owner_repo",   "repository",
      "project_id", "branch",      "head",       "ref",    "sha",          "base_sha",
      "head_sha",   "committish",  "path",       "paths",  "file",         "filename",
      "file_path",  "environment", "hook_event", "source", "data_surfaces"};
  std::sort(names.begin(), names.end());
  return names;
}();

bool is_location_member(std::string_view name) {
  return std::binary_search(kLocationMembers.begin(), kLocationMembers.end(), name);
}

constexpr std::string_view kPathMembers[] = {"path", "file", "filename", "file_path"};

void append_if_usable(const Json& value, std::vector<std::string>& paths) {
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (!is_blank(text)) paths.push_back(text);
}

void collect_path_members(const Json& object, std::vector<std::string>& paths) {
  for (std::string_view name : kPathMembers) {
    const auto it = object.find(name);
    if (it != object.end()) append_if_usable(*it, paths);
  }
}

}  // namespace

void collect_paths(const Json& value, std::vector<std::string>& paths) {
  if (!value.is_object()) return;
  collect_path_members(value, paths);
  if (const auto it = value.find("paths"); it != value.end() && it->is_array()) {
    for (const Json& element : *it) append_if_usable(element, paths);
  }
  if (const auto it = value.find("files"); it != value.end() && it->is_array()) {
    for (const Json& element : *it) {
      if (element.is_string()) {
        append_if_usable(element, paths);
      } else if (element.is_object()) {
        collect_path_members(element, paths);
      }
    }
  }
}

std::vector<std::string> tool_call_paths(const Json& value) {
  std::vector<std::string> paths;
  collect_paths(value, paths);
  if (value.is_object()) {
    for (const char* name : {"arguments", "tool_input", "payload"}) {
      if (const auto it = value.find(name); it != value.end()) collect_paths(*it, paths);
    }
  }
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

namespace {

using Respell = std::function<std::optional<std::string>(const std::string&)>;

void respell_if_usable(Json& value, const Respell& respell) {
  if (!value.is_string()) return;
  const std::string& text = value.get_ref<const std::string&>();
  if (is_blank(text)) return;
  if (std::optional<std::string> respelled = respell(text)) value = std::move(*respelled);
}

void respell_path_members(Json& object, const Respell& respell) {
  for (std::string_view name : kPathMembers) {
    const auto it = object.find(name);
    if (it != object.end()) respell_if_usable(*it, respell);
  }
}

// collect_paths's members of one value, respelled in place.
void respell_paths(Json& value, const Respell& respell) {
  if (!value.is_object()) return;
  respell_path_members(value, respell);
  if (const auto it = value.find("paths"); it != value.end() && it->is_array()) {
    for (Json& element : *it) respell_if_usable(element, respell);
  }
  if (const auto it = value.find("files"); it != value.end() && it->is_array()) {
    for (Json& element : *it) {
      if (element.is_string()) {
        respell_if_usable(element, respell);
      } else if (element.is_object()) {
        respell_path_members(element, respell);
      }
    }
  }
}

}  // namespace

void respell_tool_call_paths(Json& value, const Respell& respell) {
  respell_paths(value, respell);
  if (value.is_object()) {
    for (const char* name : {"arguments", "tool_input", "payload"}) {
      if (const auto it = value.find(name); it != value.end()) respell_paths(*it, respell);
    }
  }
}

void gather_text(const Json& value, int depth, std::string& text) {
  if (depth >= kGatherMaxDepth || text.size() > kGatherMaxBytes) return;
  switch (value.type()) {
    case Json::value_t::string:
      text += value.get_ref<const std::string&>();
      text += '\n';
      break;
    case Json::value_t::array:
      for (const Json& element : value) gather_text(element, depth + 1, text);
      break;
    case Json::value_t::object:
      for (const auto& [name, member] : value.get_ref<const Json::object_t&>()) {
        if (!is_location_member(name)) gather_text(member, depth + 1, text);
      }
      break;
    default:
      break;  // numbers, booleans and null carry no text
  }
}

std::string json_text(const Json& value) {
  std::string text;
  gather_text(value, 0, text);
  return text;
}

std::optional<std::string> first_string_field(const Json& value,
                                              std::initializer_list<std::string_view> names) {
  if (!value.is_object()) return std::nullopt;
  for (std::string_view name : names) {
    const auto it = value.find(name);
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  }
  return std::nullopt;
}

}  // namespace quor::govern
