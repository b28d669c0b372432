#pragma once

#include <functional>
#include <map>
#include <string>

#include "canonical/json.h"

// What an agent hook's file-writing call leaves in its file, so that the hook's record stands
// for the folder watch's only while the file holds just that.
namespace quor::service {

// SHA-256 (lowercase hex) of the content the call leaves in its one file `path` (its path in
// `folder`), from the tool input (the value itself or its member "arguments", "tool_input" or
// "payload"): for a write, its "content"; for an edit ("old_string", "new_string",
// "replace_all", or a list of them in "edits"), the file as it is now with the edit applied, as
// the tool applies it (a string to replace found once, or at least once with "replace_all").
// Nothing when the input is neither, or the edit would not apply. Reads the file for an edit.
std::map<std::string, std::string, std::less<>> hook_content_digest(const canonical::Json& tool_input,
                                                                    const std::string& folder,
                                                                    const std::string& path);

}  // namespace quor::service
