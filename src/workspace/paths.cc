/*
 * Splits and rebuilds slash-separated byte paths by their text; the only system call is getcwd,
 * for making a path absolute. path_components underlies the rest: final_component, path_less,
 * lexical_normal_path and relative_path_bytes compare or rebuild from its views, which point into
 * the caller's string and live only as long as it does. absolute_path joins the current directory
 * with join_path, and relative_path_string passes relative_path_bytes through UTF-8 sanitizing.
 */
#include "workspace/paths.h"

#include <unistd.h>

#include <cerrno>

#include "util/utf8.h"

namespace quor::workspace {
namespace {

// Starts with 4096 bytes and doubles while getcwd reports ERANGE; any other error (a removed
// current directory, say) gives ".".
std::string current_directory() {
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return ".";
    buffer.resize(buffer.size() * 2);
  }
  // getcwd ends the path with a NUL inside the buffer; everything from it on is cut away.
  buffer.resize(buffer.find('\0'));
  return buffer;
}

}  // namespace

std::vector<std::string_view> path_components(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The "<=" lets the text after the last slash be read; "a/" visits "a" and then an empty
  // component, which is dropped, and an empty path yields no components.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") out.push_back(component);
    start = end + 1;
  }
  return out;
}

std::optional<std::string> lexical_normal_path(std::string_view path) {
  const bool absolute = path.starts_with('/');
  std::vector<std::string_view> kept;
  size_t climbs = 0;  // leading ".." components kept in `kept`
  // Traced on relative "../a/../../b": ".." is kept (climbs 1), "a" is pushed, ".." pops "a", the
  // next ".." finds only the kept climb and is pushed (climbs 2), then "b", giving "../../b".
  for (std::string_view component : path_components(path)) {
    if (component != "..") {
      kept.push_back(component);
    } else if (kept.size() > climbs) {
      kept.pop_back();
    } else if (!absolute) {
      kept.push_back(component);  // above the start: kept, as nothing is known there
      ++climbs;
    }  // the root's parent is the root
  }
  // Reached by "a/.." and by "/" alike, as well as by an empty path.
  if (kept.empty()) return std::nullopt;
  std::string out = absolute ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) out += '/';
    out += kept[i];
  }
  return out;
}

std::string_view final_component(std::string_view path) {
  const auto components = path_components(path);
  // A final ".." names an unknown folder by text alone, so no name is given.
  if (components.empty() || components.back() == "..") return {};
  return components.back();
}

bool path_less(std::string_view a, std::string_view b) {
  const bool a_absolute = a.starts_with('/');
  const bool b_absolute = b.starts_with('/');
  if (a_absolute != b_absolute) return a_absolute;
  const auto left = path_components(a);
  const auto right = path_components(b);
  for (size_t i = 0; i < left.size() && i < right.size(); ++i) {
    if (left[i] != right[i]) return left[i] < right[i];
  }
  // When one path's components are a prefix of the other's, the shorter sorts first: "a" before
  // "a/b".
  return left.size() < right.size();
}

std::string absolute_path(std::string_view path) {
  if (path.starts_with('/')) return std::string(path);
  std::string base = current_directory();
  if (path.empty()) return base;
  return join_path(base, path);
}

std::string relative_path_bytes(std::string_view root, std::string_view path) {
  // One absolute and one relative path cannot be compared, so the path comes back as it is.
  if (root.starts_with('/') != path.starts_with('/')) return std::string(path);
  const auto base = path_components(root);
  const auto full = path_components(path);
  // With root "a/b", the path "a/b" gives "" and "a/b/c" gives "c", while with root "a" the path
  // "ab" differs at its first component and comes back unchanged.
  if (full.size() < base.size()) return std::string(path);
  for (size_t i = 0; i < base.size(); ++i) {
    if (base[i] != full[i]) return std::string(path);
  }
  std::string out;
  for (size_t i = base.size(); i < full.size(); ++i) {
    if (!out.empty()) out += '/';
    out += full[i];
  }
  return out;
}

std::string relative_path_string(std::string_view root, std::string_view path) {
  return util::sanitize_utf8(relative_path_bytes(root, path));
}

std::string parent_path(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return slash == 0 ? "/" : std::string(path.substr(0, slash));
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  // No slash is doubled when `dir` already ends with one: "/" and "x" give "/x".
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

}  // namespace quor::workspace
