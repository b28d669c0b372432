#include "govern/tool_input.h"

#include <algorithm>
#include <array>

#include "govern/text_util.h"
#include "util/key_text.h"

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

// Calls visit(member, text) for each JSON string that names a path directly in `value` (no
// recursion): its members "path", "file", "filename" and "file_path"; the elements of its array
// "paths"; the elements of its array "files", each object among them giving its own four
// members. `member` is the name the text stands under ("paths" or "files" for an element).
// `Value` is Json or const Json: one walk serves the readers and the respelling.
template <class Value, class Visit>
void for_each_path_text(Value& value, Visit&& visit) {
  if (!value.is_object()) return;
  const auto path_members = [&](Value& object) {
    for (std::string_view name : kPathMembers) {
      const auto it = object.find(name);
      if (it != object.end() && it->is_string()) visit(name, *it);
    }
  };
  path_members(value);
  if (const auto it = value.find("paths"); it != value.end() && it->is_array()) {
    for (Value& element : *it) {
      if (element.is_string()) visit(std::string_view("paths"), element);
    }
  }
  if (const auto it = value.find("files"); it != value.end() && it->is_array()) {
    for (Value& element : *it) {
      if (element.is_string()) {
        visit(std::string_view("files"), element);
      } else if (element.is_object()) {
        path_members(element);
      }
    }
  }
}

// for_each_path_text on the value, then on each of its members "arguments", "tool_input" and
// "payload" (one level only): every text tool_call_paths reads.
template <class Value, class Visit>
void for_each_tool_call_path_text(Value& value, Visit&& visit) {
  for_each_path_text(value, visit);
  if (!value.is_object()) return;
  for (const char* name : {"arguments", "tool_input", "payload"}) {
    if (const auto it = value.find(name); it != value.end()) for_each_path_text(*it, visit);
  }
}

void append_if_usable(const Json& value, std::vector<std::string>& paths) {
  const std::string& text = value.get_ref<const std::string&>();
  if (!is_blank(text)) paths.push_back(text);
}

}  // namespace

void collect_paths(const Json& value, std::vector<std::string>& paths) {
  for_each_path_text(value,
                     [&](std::string_view, const Json& text) { append_if_usable(text, paths); });
}

std::vector<std::string> tool_call_paths(const Json& value) {
  std::vector<std::string> paths;
  for_each_tool_call_path_text(
      value, [&](std::string_view, const Json& text) { append_if_usable(text, paths); });
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

void respell_tool_call_paths(
    Json& value, const std::function<std::optional<std::string>(const std::string&)>& respell) {
  for_each_tool_call_path_text(value, [&](std::string_view, Json& text) {
    const std::string& path = text.get_ref<const std::string&>();
    if (is_blank(path)) return;
    if (std::optional<std::string> respelled = respell(path)) text = std::move(*respelled);
  });
}

std::optional<std::string> nul_path_refusal(const Json& value) {
  std::optional<std::string> refusal;
  for_each_tool_call_path_text(value, [&](std::string_view member, const Json& text) {
    if (!refusal && util::holds_nul(text.get_ref<const std::string&>())) {
      refusal = util::nul_refusal(member);
    }
  });
  return refusal;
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
