#include "workspace/declared_path.h"

#include <cerrno>
#include <cstddef>
#include <deque>
#include <vector>

#include "workspace/files.h"
#include "workspace/paths.h"

namespace quor::workspace {
namespace {

// The links followed in one resolution before it counts as a loop (the system's own limit).
constexpr int kMaxLinks = 40;

// `path`'s components below `base` (both absolute) joined with "/", "" for `base` itself; none
// when `path` does not lie below it or steps up with "..".
std::optional<std::string> below(std::string_view base, std::string_view path) {
  const auto top = path_components(base);
  const auto full = path_components(path);
  if (full.size() < top.size()) return std::nullopt;
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i] != full[i]) return std::nullopt;
  }
  std::string out;
  for (size_t i = top.size(); i < full.size(); ++i) {
    if (full[i] == "..") return std::nullopt;
    if (!out.empty()) out += '/';
    out += full[i];
  }
  return out;
}

// `path`'s components after those of `base` (both absolute), ".." included; none when `path`
// does not begin with `base`.
std::optional<std::vector<std::string_view>> after(std::string_view base, std::string_view path) {
  const auto top = path_components(base);
  auto full = path_components(path);
  if (full.size() < top.size()) return std::nullopt;
  for (size_t i = 0; i < top.size(); ++i) {
    if (top[i] != full[i]) return std::nullopt;
  }
  full.erase(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(top.size()));
  return full;
}

struct Followed {
  std::string at;                 // where the path leads, absolute
  std::optional<FileInfo> found;  // what is there, when it exists
};

// Where `components`, taken from the folder `start` ("" for "/", real), lead, every link
// followed as the system follows them when it opens the path, but for the calling process's own
// working folder (/proc/self/cwd, /proc/thread-self/cwd), which is `working_folder` (absolute),
// not the gateway's. A part that does not exist, or lies below a file, is taken as written from
// there on. None when the path cannot be followed: a loop of links, a name too long, a part that
// may not be looked at, a link that cannot be read.
// A folder found on the way whose device and inode are `folder`'s is the folder: the path goes
// on from `folder_path` (its real location).
std::optional<Followed> follow(std::string start, const std::vector<std::string_view>& components,
                               std::string_view working_folder, const FileInfo* folder,
                               std::string_view folder_path) {
  std::deque<std::string> rest(components.begin(), components.end());
  Followed out;
  std::string& at = out.at;
  at = std::move(start);
  int links = 0;
  while (!rest.empty()) {
    const std::string component = std::move(rest.front());
    rest.pop_front();
    if (component == ".") continue;
    out.found.reset();
    if (component == "..") {
      at = at.empty() ? at : parent_path(at);
      if (at == "/") at.clear();
      continue;
    }
    if (at == "/proc" && (component == "self" || component == "thread-self") && !rest.empty() &&
        rest.front() == "cwd") {
      // However it is reached: through links, or /proc/self/root. Counted as a link: a working
      // folder that names itself this way is a loop.
      if (++links > kMaxLinks) return std::nullopt;
      rest.pop_front();
      const auto parts = path_components(working_folder);
      rest.insert(rest.begin(), parts.begin(), parts.end());
      at.clear();
      continue;
    }
    std::string next = at + "/" + component;
    const std::optional<FileInfo> info = lstat_path(next);
    if (!info) {
      // Not there (yet): what is below it is taken as written.
      if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
      at = std::move(next);
      continue;
    }
    if (info->kind != FileKind::kLink) {
      at = std::move(next);
      if (folder && info->kind == FileKind::kDirectory && info->device == folder->device &&
          info->inode == folder->inode) {
        at = folder_path;
      }
      out.found = info;
      continue;
    }
    if (++links > kMaxLinks) return std::nullopt;
    const auto target = read_link(next);
    if (!target || target->empty()) return std::nullopt;
    const auto parts = path_components(*target);
    rest.insert(rest.begin(), parts.begin(), parts.end());
    if (target->starts_with('/')) at.clear();
  }
  if (at.empty()) at.push_back('/');  // the root itself
  return out;
}

}  // namespace

DeclaredPaths::DeclaredPaths(std::string_view folder)
    : absolute_(absolute_path(folder)),
      normal_(lexical_normal_path(absolute_).value_or("/")),
      real_(real_location(absolute_)) {
  if (real_) real_file_ = stat_path(*real_);
}

std::optional<std::string> DeclaredPaths::lexical_form(std::string_view declared) const {
  const std::optional<std::string> normal = lexical_normal_path(declared);
  if (!normal) return std::nullopt;  // the start itself
  std::optional<std::string> inside;
  if (declared.starts_with('/')) {
    inside = below(normal_, *normal);
    if (!inside && real_) inside = below(*real_, *normal);
  } else {
    // A path that is its own form and does not climb lies below the folder as written.
    const bool climbs = *normal == ".." || normal->starts_with("../");
    if (!climbs && *normal == declared) return normal;
    // Taken from the folder, so that a ".." out of it and back in ("../proj/a") is seen inside.
    const std::optional<std::string> from_folder =
        lexical_normal_path(join_path(normal_, declared));
    if (from_folder) inside = below(normal_, *from_folder);
  }
  if (!inside) return normal;
  if (inside->empty()) return std::nullopt;  // the folder itself
  return inside;
}

DeclaredPath DeclaredPaths::resolve(std::string_view declared,
                                    std::string_view working_folder) const {
  DeclaredPath out;
  if (declared.empty()) return out;
  out.lexical_path = lexical_form(declared);
  // The folder found at the start, unless its path leads elsewhere now.
  std::optional<std::string> real = real_;
  const auto now = stat_path(absolute_);
  if (!now) return out;
  if (!real_file_ || now->device != real_file_->device || now->inode != real_file_->inode) {
    real = real_location(absolute_);
  }
  if (!real) return out;
  const std::string start = *real == "/" ? "" : *real;
  // A call that names no working folder of its own works in the folder.
  if (!working_folder.starts_with('/')) working_folder = absolute_;
  std::optional<Followed> resolved;
  if (declared.starts_with('/')) {
    // Below either spelling of the folder, only what follows it needs looking at.
    std::optional<std::vector<std::string_view>> rest = after(absolute_, declared);
    if (!rest) rest = after(*real, declared);
    resolved = rest ? follow(start, *rest, working_folder, &*now, start)
                    : follow("", path_components(declared), working_folder, &*now, start);
  } else {
    resolved = follow(start, path_components(declared), working_folder, &*now, start);
  }
  if (!resolved) {
    out.not_followed = true;
    return out;
  }
  out.file = resolved->found;
  std::optional<std::string> inside = below(*real, resolved->at);
  if (!inside) out.outside_path = std::move(resolved->at);
  if (!inside || inside->empty()) return out;
  out.repository_path = std::move(inside);
  return out;
}

}  // namespace quor::workspace
