#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A file with more than one name (hard links) is one file whatever name it is changed through:
// a workflow linked as docs/notes.md and appended to there is a changed workflow. These are
// the other names git tracks for such a file in a folder, and the names of governed files git
// does not track (an ignored .env linked as notes-env.txt is still .env): those whose own path
// the classifier puts among workflows, connector and hook settings, secrets, access rules,
// deployment or dependencies, found in the folders that hold tracked names and in .claude,
// .cursor and .github/workflows.
namespace quor::workspace {

// At most this many tracked names are looked at per index version, so that a very large
// repository bounds the memory and the cost of a new index; a name beyond them is not found.
inline constexpr size_t kMaxTrackedNamesLooked = 200'000;

// The tracked names of one folder by the file each names now, kept between searches. Built from
// one "ls-files" and an lstat per tracked name when git's index changes (or at the first search
// that needs it). Kept up to date by the system's notices (inotify) of the entries added to,
// removed from and moved within each folder that holds tracked names, and of git's index being
// written: a search looks again only at the names of the folders that changed, so it costs no
// more in a large repository than in a small one, and runs no git while the index stays the
// same. A name changes the file it names only through its folder's entries, and the system
// gives notice of such a change before the call that made it returns, so a search never misses
// one made before it. The governed untracked names are found by reading the entries of those
// folders (nothing below an untracked folder) when they are looked at, and by the notices of
// entries added to them since; at most kMaxTrackedNamesLooked of them. Where notices cannot be had
// (no inotify instance or watch left), every search lists and looks at the tracked names afresh.
//
// Safe from any thread: searches of one object run one at a time. Blocks on the file system and
// on git: called before the runtime lock.
class TrackedNames {
 public:
  // `folder`: as configured (relative: to the current directory).
  explicit TrackedNames(std::string_view folder);
  ~TrackedNames();
  TrackedNames(const TrackedNames&) = delete;
  TrackedNames& operator=(const TrackedNames&) = delete;

  // For each of `names` (relative to the folder, bytes as on disk, as git names them) that is a
  // regular file with more than one name now, the other names git tracks for the same file (same
  // device and inode) in the folder, and its governed untracked names, sorted and unique, none of
  // `names` among them. A name below a link or a file is no name of it (git never looks through
  // a link). Costs an lstat per given name unless a file has more than one name; links are
  // never followed. `untracked`, when given, receives those of the names git does not track,
  // sorted.
  std::vector<std::string> other_names(const std::vector<std::string>& names,
                                       std::vector<std::string>* untracked = nullptr) const;

  // The names the folder holds for the regular file `device` and `inode` (found under a name
  // outside the folder, say), sorted: looked up and checked as other_names does. Costs a search
  // of the names, as other_names does for a file with more than one name.
  std::vector<std::string> names_of(dev_t device, ino_t inode) const;

  // One tracked name (relative, the first in byte order) of each regular file that had more than
  // one name when the names were last looked at, sorted; brought up to date as a search is. A
  // write through a name outside the folder changes no folder of it: such a file is watched as
  // itself.
  std::vector<std::string> linked_names() const;

  // The folder as configured.
  const std::string& folder() const { return folder_; }

 private:
  class Index;
  // The names of `files` (device, inode) but those in `given`, sorted and unique; the untracked
  // among them also to `untracked`, when given.
  std::vector<std::string> names_of_files(const std::vector<std::pair<dev_t, ino_t>>& files,
                                          const std::set<std::string>& given,
                                          std::vector<std::string>* untracked = nullptr) const;

  std::string folder_;
  std::string root_;  // absolute
  mutable std::mutex mutex_;
  mutable std::unique_ptr<Index> index_;  // built at the first search that needs it
};

}  // namespace quor::workspace
