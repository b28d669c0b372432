#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Paths of a workspace folder as byte strings (the operating system's own bytes, not
// necessarily UTF-8), split into components at "/". Empty components and "." are not
// components, so "a//b/./c/" and "a/b/c" have the same three.
namespace quor::workspace {

std::vector<std::string_view> path_components(std::string_view path);

// The last component of `path`, or empty when it has none or it is "..".
std::string_view final_component(std::string_view path);

// Orders paths component by component, each component by its bytes, an absolute path before a
// relative one; so "a/b" sorts before "a.b" (component "a" < "a.b"), unlike plain text. Paths
// with the same components are equal.
bool path_less(std::string_view a, std::string_view b);
struct PathLess {
  bool operator()(const std::string& a, const std::string& b) const { return path_less(a, b); }
};

// The one spelling of `path` by its text alone: empty and "." components dropped, each ".."
// taking away the component before it, the rest joined with "/" (after a "/" for an absolute
// path). A ".." that climbs above the start of a relative path is kept ("../a"), one above the
// root is dropped (the root's parent is the root). None when no component is left (the start
// itself). Links are not looked at: for paths of a folder on disk, DeclaredPaths resolves them.
std::optional<std::string> lexical_normal_path(std::string_view path);

// `path` made absolute against the process's current directory when it is relative; an empty
// path is the current directory itself. Not resolved: links and ".." stay as written.
std::string absolute_path(std::string_view path);

// The part of `path` below `root` (both absolute, or both relative to the same place),
// compared component by component and joined with "/": "" for the root itself. A path that
// does not lie below the root is given back unchanged. The bytes are kept, so the result is
// the name to hand to programs run in the root.
std::string relative_path_bytes(std::string_view root, std::string_view path);

// relative_path_bytes as text for records: bytes that are not UTF-8 replaced by U+FFFD.
std::string relative_path_string(std::string_view root, std::string_view path);

// The folder that holds `path` by its text alone: `path` without its last component (and the
// slashes after it); "." for a single relative name, "/" for "/" and the names directly in it.
std::string parent_path(std::string_view path);

// `dir` and `name` joined with one "/" (just `name` when `dir` is empty).
std::string join_path(std::string_view dir, std::string_view name);

}  // namespace quor::workspace
