#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"

// Small readers of a tool call's input, shared by the envelope builder, the
// Runtime, the decision summaries and the folder watch. Pure and total: members of the wrong
// JSON type count as missing.
namespace quor::govern {

// gather_text stops descending at this depth (the top-level value is depth 0)...
inline constexpr int kGatherMaxDepth = 7;
// ...and stops taking values once the text holds more than this many bytes; the test runs
// before each value, so the last string may carry the text past it.
inline constexpr size_t kGatherMaxBytes = 499'999;

// The sorted (bytewise), distinct file paths a value names: collect_paths on the value, then
// on each of its members "arguments", "tool_input" and "payload" (one level only).
std::vector<std::string> tool_call_paths(const canonical::Json& value);

// Appends the paths one value names directly (no recursion): its members "path", "file",
// "filename", "file_path"; the elements of its array "paths"; the elements of its array "files"
// (a non-string element gives its own four path members). Only strings that are not blank count;
// they are appended untrimmed. A value that is not an object names none.
void collect_paths(const canonical::Json& value, std::vector<std::string>& paths);

// Puts `respell`'s answer in place of each path text that tool_call_paths reads from `value`
// (the same members at the same levels) when it gives one; texts it gives none for stay.
void respell_tool_call_paths(
    canonical::Json& value,
    const std::function<std::optional<std::string>(const std::string&)>& respell);

// No file name holds U+0000, and a tool that hands such a path to the system as a C string
// writes the file its text before the NUL names. The refusal of the first path text that holds
// one, among those tool_call_paths reads, named by its member ("file_path must not contain the
// NUL character (U+0000)"); none when no path does.
std::optional<std::string> nul_path_refusal(const canonical::Json& value);

// Appends every string of the value followed by a line feed: arrays in order, object members
// in key order except the 23 location members ("repo", "path", "branch", "data_surfaces", ...),
// numbers, booleans and null add nothing. Bounded by kGatherMaxDepth and kGatherMaxBytes.
void gather_text(const canonical::Json& value, int depth, std::string& text);

// gather_text from depth 0 into an empty text.
std::string json_text(const canonical::Json& value);

// A copy of the first of the named members that holds a JSON string; none when the value is
// not an object or no name qualifies.
std::optional<std::string> first_string_field(const canonical::Json& value,
                                              std::initializer_list<std::string_view> names);

}  // namespace quor::govern
