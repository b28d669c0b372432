/*
 * Reads the parts of a tool call's JSON payload that an explanation job carries: the old and new
 * texts of a file edit, the shell command, and the verb, target label and typed text of a
 * computer-use action. Every lookup goes through member, which gives null for a non-object or a
 * missing key, so a malformed payload gives empty results rather than an error. The command and
 * computer-use readers look inside "arguments" when the payload has that key, while the edit texts
 * come from the top level only.
 */
#include "explain/explanation_job.h"

#include <array>

#include "util/unicode.h"

namespace quor::explain {
namespace {

using canonical::Json;

// Gives null when value is not an object, so callers can chain lookups on any JSON without
// checking its kind first. The pointer refers into value and stays valid only as long as value
// does.
const Json* member(const Json& value, std::string_view key) {
  if (!value.is_object()) return nullptr;
  const auto& object = value.get_ref<const Json::object_t&>();
  const auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}

// "arguments" when the payload has that key (whatever its value), else the payload itself.
const Json& arguments_of(const Json& payload) {
  // When "arguments" exists but is not an object (a string, say), it is still chosen, and every
  // later member lookup on it gives null.
  const Json* arguments = member(payload, "arguments");
  return arguments ? *arguments : payload;
}

}  // namespace

std::optional<std::string> nonblank_field(const Json& value, std::string_view key) {
  const Json* field = member(value, key);
  if (!field || !field->is_string()) return std::nullopt;
  const auto& text = field->get_ref<const std::string&>();
  if (util::trim_unicode(text).empty()) return std::nullopt;
  return text;
}

std::pair<std::optional<std::string>, std::optional<std::string>> change_texts(
    const Json& payload) {
  // A nonblank "diff" takes priority over every other key and becomes the new text, with no old
  // text: {"diff":"@@ ...","old_string":"a"} gives (nothing, "@@ ...").
  if (auto diff = nonblank_field(payload, "diff")) return {std::nullopt, std::move(diff)};
  auto old_text = nonblank_field(payload, "old_string");
  // The old text falls back from old_string to old_str. A blank old_string counts as missing, so
  // old_str is tried next.
  if (!old_text) old_text = nonblank_field(payload, "old_str");
  auto new_text = nonblank_field(payload, "new_string");
  if (!new_text) new_text = nonblank_field(payload, "new_str");
  // The new text tries new_string, then new_str, then content. A whole-file write that has only
  // content gives (nothing, content).
  if (!new_text) new_text = nonblank_field(payload, "content");
  return {std::move(old_text), std::move(new_text)};
}

std::optional<std::string> command_from_payload(const Json& payload) {
  const Json* command = member(arguments_of(payload), "command");
  if (!command || !command->is_string()) return std::nullopt;
  // Unlike nonblank_field, the command is returned trimmed: "  ls -la " gives "ls -la".
  const std::string_view trimmed = util::trim_unicode(command->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<UiAction> ui_action_phrase(std::string_view tool_id, const Json& payload) {
  struct VerbRow {
    std::string_view tool;
    std::string_view verb;
  };
  // Maps each tool id to its verb, and several ids share the same verb. The final row has an empty
  // tool, which the lookup below skips.
  static constexpr std::array<VerbRow, 18> kVerbs = {{
      {"key", "pressed a key in"},
      {"type", "typed into"},
      {"hold_key", "typed into"},
      {"scroll", "scrolled"},
      {"left_click", "clicked"},
      {"right_click", "clicked"},
      {"middle_click", "clicked"},
      {"double_click", "clicked"},
      {"triple_click", "clicked"},
      {"left_mouse_down", "clicked"},
      {"left_mouse_up", "clicked"},
      {"left_click_drag", "dragged"},
      {"screenshot", "looked at the screen"},
      {"mouse_move", "looked at the screen"},
      {"cursor_position", "looked at the screen"},
      {"wait", "looked at the screen"},
      {"zoom", "looked at the screen"},
      {"", ""},
  }};
  std::string_view verb;
  for (const auto& row : kVerbs) {
    // The empty-tool test stops an empty tool_id from matching the blank last row. The first row
    // that matches wins.
    if (!row.tool.empty() && row.tool == tool_id) {
      verb = row.verb;
      break;
    }
  }
  // Any tool id not in the table, the empty id included, gives nothing, so the job carries no UI
  // action.
  if (verb.empty()) return std::nullopt;

  UiAction action{std::string(verb), std::nullopt, std::nullopt};
  const Json& arguments = arguments_of(payload);
  if (const Json* target = member(arguments, "target")) {
    // The first nonblank key in this order names the target. A target with a blank "text" and
    // "aria_label":"Save" is labelled "Save".
    for (std::string_view key : {"text", "aria_label", "title", "name", "id"}) {
      if (auto label = nonblank_field(*target, key)) {
        std::string cleaned(util::trim_unicode(*label));
        // Only line feeds become spaces here. Carriage returns and tabs inside the label are kept.
        for (char& c : cleaned) {
          if (c == '\n') c = ' ';
        }
        action.target = std::move(cleaned);
        break;
      }
    }
  }
  // Any string "text" is kept, blank or not, for every verb in the table and not only the typing
  // ones.
  if (const Json* text = member(arguments, "text"); text && text->is_string()) {
    action.typed_text = text->get<std::string>();
  }
  return action;
}

}  // namespace quor::explain
