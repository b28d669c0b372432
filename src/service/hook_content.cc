/*
 * Computes the SHA-256 digest of the content that a hook's write or edit call leaves in one file.
 * hook_content_digest picks the input object. content_after then takes the written content, or
 * reads the file and applies each edit in order through apply_edit. A single edit that fails to
 * apply drops the whole result, so the map has either one entry keyed by `path` or none.
 */
#include "service/hook_content.h"

#include <optional>
#include <string_view>

#include "util/hash.h"
#include "util/hex.h"
#include "workspace/files.h"
#include "workspace/paths.h"

namespace quor::service {
namespace {

using canonical::Json;

const std::string* text_member(const Json& value, const char* name) {
  if (!value.is_object()) return nullptr;
  const auto member = value.find(name);
  return member != value.end() && member->is_string() ? &member->get_ref<const std::string&>()
                                                      : nullptr;
}

// The flag counts only as a JSON boolean true; the string "true" leaves it off.
bool flag_member(const Json& value, const char* name) {
  const auto member = value.find(name);
  return member != value.end() && member->is_boolean() && member->get<bool>();
}

// One edit applied to `text`; false when it would not apply.
bool apply_edit(const Json& edit, std::string& text) {
  const std::string* old_text = text_member(edit, "old_string");
  const std::string* new_text = text_member(edit, "new_string");
  // An empty old_string is refused because it would match everywhere.
  if (!old_text || !new_text || old_text->empty()) return false;
  const bool all = flag_member(edit, "replace_all");
  size_t at = text.find(*old_text);
  if (at == std::string::npos) return false;
  // The second search starts one past the first match, so overlapping hits count: "aa" in "aaa"
  // matches at 0 and 1 and is refused as not unique.
  if (!all && text.find(*old_text, at + 1) != std::string::npos) return false;  // not unique
  while (at != std::string::npos) {
    text.replace(at, old_text->size(), *new_text);
    if (!all) break;
    // The search resumes after the inserted text, so replacements are never re-matched: old "a",
    // new "aa" on "ab" gives "aab".
    at = text.find(*old_text, at + new_text->size());
  }
  return true;
}

// The content the input leaves in the file; none when unknown.
std::optional<std::string> content_after(const Json& input, const std::string& file) {
  // A "content" member wins over any edits in the same input.
  if (const std::string* content = text_member(input, "content")) return *content;
  const auto edits = input.find("edits");
  const bool listed = edits != input.end() && edits->is_array();
  // Neither a list of edits nor a single old_string means the call is not a recognised write, so
  // there is nothing to digest.
  if (!listed && !text_member(input, "old_string")) return std::nullopt;
  std::optional<std::string> text = workspace::read_regular_file(file);
  if (!text) return std::nullopt;
  if (!listed) return apply_edit(input, *text) ? text : std::nullopt;
  // An empty edit list gives nothing rather than the unchanged file.
  if (edits->empty()) return std::nullopt;
  for (const Json& edit : *edits) {
    // Edits apply in sequence to the text changed so far, so a later edit can match text an
    // earlier one inserted.
    if (!apply_edit(edit, *text)) return std::nullopt;
  }
  return text;
}

}  // namespace

std::map<std::string, std::string, std::less<>> hook_content_digest(const Json& tool_input,
                                                                    const std::string& folder,
                                                                    const std::string& path) {
  std::map<std::string, std::string, std::less<>> digest;
  if (!tool_input.is_object()) return digest;
  const Json* input = &tool_input;
  // Only top-level members are looked at, and a later match overrides an earlier one, so "payload"
  // wins over "tool_input", which wins over "arguments".
  for (const char* nested : {"arguments", "tool_input", "payload"}) {
    const auto member = tool_input.find(nested);
    if (member != tool_input.end() && member->is_object()) input = &*member;
  }
  if (auto content = content_after(*input, workspace::join_path(folder, path))) {
    // The map key is `path` as given, not the joined path that was read.
    digest.emplace(path, util::hex_lower(util::digest_bytes(util::sha256(*content))));
  }
  return digest;
}

}  // namespace quor::service
