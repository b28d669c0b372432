#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "records/enums.h"

namespace quor::govern {

// The normalised form of a path used by classify_path: backslashes become "/", ASCII letters
// are lower-cased, and every leading "./" is removed (repeatedly).
std::string normalize_path(std::string_view path);

// The file name of a normalised path: the part after its last "/", or all of it.
std::string_view path_file_name(std::string_view normalized);

// Maps one path to the class of writing it by eleven ordered rules on its words, directories,
// file name and extension; the first rule that holds wins. The answer is always one
// of docs_write, test_write, dependency_change, boilerplate_write, business_logic, iam_change,
// apply_patch_to_branch, modify_github_actions, secret_change, deploy or connector_config.
// A path that is absolute or begins with ".." has no known repository root: the connector
// settings rule, the one rule anchored at the root that no "/x/" word covers, holds for it when
// it holds for its part below one of its folders. Pure and total.
records::ActionClass classify_path(std::string_view path);

// Whether `path` holds a control character: U+0000 to U+001F, or U+007F to U+009F.
bool holds_control_character(std::string_view path);

// The other files a path holding control characters may name, by how a tool reads it: one that
// takes it as a line or a C string stops at the first control character, one that splits it
// there writes each piece, one that drops them writes the rest joined. Those texts, each once,
// without blank ones and the path itself; none for a path without control characters.
std::vector<std::string> control_character_readings(std::string_view path);

// Rules 7 to 10 of classify_path, on the normalised path and its file name.
bool is_test_path(std::string_view normalized, std::string_view file_name);
bool is_docs_path(std::string_view normalized, std::string_view file_name);
bool is_generated_path(std::string_view normalized, std::string_view file_name);
bool is_business_logic_path(std::string_view normalized, std::string_view file_name);

// True when a project classification leaves the file out: some component of the unchanged path
// (split at "/" and at backslash) equals ".git", "dist", ".venv", ".quor", "target", "vendor",
// ".cursor", "__pycache__", "node_modules" or ".quor-gateway", case-sensitively.
bool is_ignored_project_path(std::string_view path);

}  // namespace quor::govern
