#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The few file-system questions the workspace code asks, with links followed unless a name
// says otherwise.
namespace quor::workspace {

// kLink only from lstat_path.
enum class FileKind { kDirectory, kRegular, kLink, kOther };

struct FileInfo {
  FileKind kind = FileKind::kOther;
  dev_t device = 0;
  ino_t inode = 0;
  nlink_t names = 1;  // hard links to the same file, this one included
};

// What `path` is now, links followed; nothing when its metadata cannot be read (it is gone, a
// dangling link, not reachable).
std::optional<FileInfo> stat_path(const std::string& path);

// What `path` itself is, a link not followed (kLink); nothing when its metadata cannot be read,
// errno then holding the system's reason.
std::optional<FileInfo> lstat_path(const std::string& path);

// True when a folder that holds `relative` below `root` (every component but the last) is not a
// folder now: a link, a file, or gone. git counts a path below a link as gone from the working
// tree (it never looks through a link), and so does the watch. `relative` has no "..".
bool below_non_folder(const std::string& root, std::string_view relative);

bool is_directory(const std::string& path);

// True when `path` itself is a symbolic link (not followed).
bool is_link(const std::string& path);

// The text a symbolic link holds (what git stores as its blob); nothing when `path` is not a link
// or cannot be read.
std::optional<std::string> read_link(const std::string& path);

// The whole content of the regular file `path` itself, read through one descriptor (a link is
// not followed); nothing when it is no regular file or does not read.
std::optional<std::string> read_regular_file(const std::string& path);

// The names in a directory, in the order the system lists them, without "." and "..";
// nothing when it cannot be opened. Entries the system fails to report are left out.
std::optional<std::vector<std::string>> list_directory(const std::string& path);

// `path` with every link, "." and ".." resolved (the system's realpath); nothing when some part
// cannot be resolved.
std::optional<std::string> real_location(const std::string& path);

// The folders from a walk's root down to the current one, by device and inode, so that a folder
// met again below itself is not walked again. Walks follow no link below their root, so only a
// mount of a folder inside itself (a bind mount) can lead back; such a cycle would otherwise
// make a walk endless.
class AncestorChain {
 public:
  bool contains(const FileInfo& info) const;
  void push(const FileInfo& info) { chain_.push_back(info); }
  void pop() { chain_.pop_back(); }

 private:
  std::vector<FileInfo> chain_;
};

// The real location of a watched folder (every link and ".." resolved), to tell a path that
// stays inside it from one that a symbolic link leads out of it, so that no file outside the
// folder is read through a link.
class FolderBounds {
 public:
  // A folder whose real location cannot be found holds nothing.
  explicit FolderBounds(const std::string& folder);
  // True when the real location of `path` is the folder or lies below it; for a path that does
  // not exist, that of its nearest ancestor that does (what no longer exists leads nowhere).
  // A link that cannot be resolved (dangling, a loop) is held by nothing.
  bool holds(const std::string& path) const;

 private:
  std::optional<std::string> root_;  // real location
};

}  // namespace quor::workspace
