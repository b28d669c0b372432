#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

// A file with more than one name (hard links) is one file whatever name it is changed through:
// a workflow linked as docs/notes.md and appended to there is a changed workflow. These are
// the other names git tracks for such a file in a folder.
namespace quor::workspace {

// At most this many tracked names are looked at per index version, so that a very large
// repository bounds the memory and the cost of a new index; a name beyond them is not found.
inline constexpr size_t kMaxTrackedNamesLooked = 200'000;

// A file's directory entries change only through its folder, and every change of a folder's
// entries (a name linked, removed, renamed in or out) moves the folder's change time. A folder
// whose times moved within this long before they were looked at may still change within the
// same tick of the file system's clock unseen: its names are looked at again at every search
// until its times are older.
inline constexpr std::chrono::nanoseconds kRacyWindow = std::chrono::seconds(2);

// The tracked names of one folder by the file they name, kept between searches: built from one
// "ls-files" and an lstat per tracked name when git's index changes, then kept up to date by an
// lstat of each folder that holds tracked names (a folder whose entries changed has its names
// looked at again). A search thus costs an lstat per such folder, not per tracked file, and runs
// no git while the index stays the same.
//
// Safe from any thread: searches of one object run one at a time. Blocks on the file system and
// on git: called before the runtime lock.
class TrackedNames {
 public:
  // `folder`: as configured (relative: to the current directory). `racy_window`: see
  // kRacyWindow; tests give zero to see changes found by the folders' times alone.
  explicit TrackedNames(std::string_view folder,
                        std::chrono::nanoseconds racy_window = kRacyWindow);
  ~TrackedNames();
  TrackedNames(const TrackedNames&) = delete;
  TrackedNames& operator=(const TrackedNames&) = delete;

  // For each of `names` (relative to the folder, bytes as on disk, as git names them) that is a
  // regular file with more than one name now, the other names git tracks for the same file (same
  // device and inode) in the folder, sorted and unique, none of `names` among them. A tracked name
  // below a link or a file is no name of it (git never looks through a link). Costs an lstat per
  // given name unless a file has more than one name; links are never followed.
  std::vector<std::string> other_names(const std::vector<std::string>& names) const;

  // The folder as configured.
  const std::string& folder() const { return folder_; }

 private:
  struct Index;
  std::string folder_;
  std::string root_;  // absolute
  std::chrono::nanoseconds racy_window_;
  mutable std::mutex mutex_;
  mutable std::unique_ptr<Index> index_;  // built at the first search that needs it
};

}  // namespace quor::workspace
