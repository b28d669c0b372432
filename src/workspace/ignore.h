#pragma once

#include <string>
#include <string_view>
#include <vector>

// Which files and folders of a workspace the gateway leaves alone: dependency and build folders,
// version-control and tool data, its own data, databases, lock and log files, editor temporary
// saves, images, documents and fonts. A pure test of the path's bytes; it never looks at the
// file system.
//
// Callers pass the path relative to the workspace folder: an absolute path would let a folder
// above the workspace (say /home/dev/vendor/app) make every file of it ignored.
//
// Deliberately not the project-path rule of the classification summary
// (govern::is_ignored_project_path), which is narrower.
namespace quor::workspace {

// True when, in this order:
// 1. a component (valid UTF-8) is ".git", "dist", ".quor", "target", "vendor", "legacy",
//    ".cursor", ".quor-zolt", "__pycache__", "node_modules" or ".quor-gateway", or begins with
//    ".venv" (all case-sensitive);
// 2. the whole path ends with ".sqlite", ".lock", ".log", ".db" or ".DS_Store";
// 3. the final component is a temporary save (is_tmp_save_name);
// 4. the final component's extension (after its last dot; a name that begins with its only dot
//    has none) is "png", "jpg", "jpeg", "gif", "webp", "pdf", "woff" or "woff2", exactly.
bool is_ignored_workspace_path(std::string_view path);

// Rule 1's names as patterns of a .gitignore file ("node_modules", ".venv*"), for a git listing
// that should not enter those folders. Only a shortcut: what git lists is still tested.
std::vector<std::string> ignored_component_patterns();

// An editor's temporary save: the text after the first ".tmp." is ASCII digits, one dot and
// hexadecimal digits, as in "main.go.tmp.4021.1f3a".
bool is_tmp_save_name(std::string_view name);

}  // namespace quor::workspace
