/*
 * Answers file-system questions through POSIX calls. stat and lstat results are turned into a
 * small FileInfo by one helper, links are read with a growing buffer, regular files are read
 * through one descriptor that refuses links, and directories are listed by name. An empty path
 * stands for the current directory in stat_path, lstat_path, list_directory and real_location.
 * FolderBounds keeps a folder's realpath from construction and compares each later path's realpath
 * against it, climbing to the nearest existing ancestor when the path is absent.
 */
#include "workspace/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "workspace/paths.h"

namespace quor::workspace {

namespace {

FileInfo info_of(const struct stat& st) {
  FileInfo info;
  // Anything that is not a folder, regular file or link (a FIFO, socket or device) is kOther;
  // S_ISLNK can only hold after lstat.
  info.kind = S_ISDIR(st.st_mode)   ? FileKind::kDirectory
              : S_ISREG(st.st_mode) ? FileKind::kRegular
              : S_ISLNK(st.st_mode) ? FileKind::kLink
                                    : FileKind::kOther;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  info.names = st.st_nlink;
  return info;
}

}  // namespace

std::optional<FileInfo> stat_path(const std::string& path) {
  struct stat st {};
  // An empty path names the current directory here, as it does for the programs we run.
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return std::nullopt;
  return info_of(st);
}

std::optional<FileInfo> lstat_path(const std::string& path) {
  struct stat st {};
  if (::lstat(path.empty() ? "." : path.c_str(), &st) != 0) return std::nullopt;
  return info_of(st);
}

bool below_non_folder(const std::string& root, std::string_view relative) {
  const auto components = path_components(relative);
  std::string at = root;
  // Stops before the last component, so only the folders holding the file are checked: for "a/b/c"
  // it looks at root/a and root/a/b.
  for (size_t i = 0; i + 1 < components.size(); ++i) {
    at = join_path(at, components[i]);
    const auto info = lstat_path(at);
    // A failed lstat counts as not a folder, so an unreadable parent makes the path count as below
    // a non-folder.
    if (!info || info->kind != FileKind::kDirectory) return true;
  }
  return false;
}

bool is_directory(const std::string& path) {
  const auto info = stat_path(path);
  return info && info->kind == FileKind::kDirectory;
}

bool is_link(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

std::optional<std::string> read_link(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  // st_size is only a hint: it may change between the two calls, and the system's own links
  // (/proc/self, /proc/<pid>/cwd) report 0. Room for one more byte than the target tells a
  // whole target from a cut one; the room grows until it does, up to the system's path limit.
  size_t room = std::max<size_t>(static_cast<size_t>(st.st_size) + 1, 256);
  std::string target(room, '\0');
  while (true) {
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < target.size()) {
      target.resize(static_cast<size_t>(n));
      return target;
    }
    // With a PATH_MAX of 4096, the buffer grows 256, 512, 1024, 2048, 4096, then 4097; if even
    // that fills, the target is longer than any path and is given up.
    if (target.size() > PATH_MAX) return std::nullopt;
    target.resize(std::min<size_t>(target.size() * 2, PATH_MAX + 1));
  }
}

std::optional<std::string> read_regular_file(const std::string& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps a FIFO from blocking the open;
  // fstat then rejects anything that is not regular.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    std::string text;
    // The size only reserves room: reading goes on to end of file, so a file that changes
    // meanwhile is read as it then is.
    text.reserve(static_cast<size_t>(st.st_size));
    char buffer[64 * 1024];
    while (true) {
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // Any other read error leaves out empty, so nothing partial is returned.
      if (n < 0) break;
      if (n == 0) {
        out = std::move(text);
        break;
      }
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

std::optional<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool AncestorChain::contains(const FileInfo& info) const {
  for (const FileInfo& ancestor : chain_) {
    // Matched by device and inode, not by path, so the same folder reached under another name is
    // found.
    if (ancestor.device == info.device && ancestor.inode == info.inode) return true;
  }
  return false;
}

std::optional<std::string> real_location(const std::string& path) {
  char* real = ::realpath(path.empty() ? "." : path.c_str(), nullptr);
  if (real == nullptr) return std::nullopt;
  std::string out(real);
  std::free(real);
  return out;
}

FolderBounds::FolderBounds(const std::string& folder) : root_(real_location(folder)) {}

bool FolderBounds::holds(const std::string& path) const {
  if (!root_) return false;
  std::string at = path.empty() ? "." : path;
  while (true) {
    if (const auto real = real_location(at)) {
      // A prefix test alone would put "/srv/ab" under "/srv/a", so the next character must be "/"
      // unless the root itself ends in "/".
      return *real == *root_ || (real->starts_with(*root_) &&
                                 (root_->ends_with('/') || (*real)[root_->size()] == '/'));
    }
    struct stat st {};
    // Something is there that does not resolve: a dangling link, a loop, no permission.
    if (::lstat(at.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return false;
    std::string up = parent_path(at);
    // When the parent is the path itself, the climb has reached the top without finding anything
    // that exists.
    if (up == at) return false;
    at = std::move(up);
  }
}

}  // namespace quor::workspace
