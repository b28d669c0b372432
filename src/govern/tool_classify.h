#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/enums.h"

namespace quor::govern {

// The tool's own short name: the part after the last "__", then after the last "/",
// lower-cased in ASCII ("mcp__github__Create_Pull_Request" -> "create_pull_request").
std::string tool_short_name(std::string_view tool_name);

// Maps a tool name, in any of the forms agents use (bare "Edit", server-prefixed
// "mcp__github__create_pull_request", path-like "github/push_files"), to its ActionClass
//: the 118 exact short names first, then the substring rules "secret"
// (secret_change), "workflow" and "github_actions" (modify_github_actions), in that order.
// No class means the tool is unknown. Pure and total.
std::optional<records::ActionClass> classify_tool_name(std::string_view tool_name);

}  // namespace quor::govern
