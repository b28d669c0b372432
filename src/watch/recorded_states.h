#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// What the watch last recorded of each path: the state each was in just before its batch read
// it. A rescan of the folder (after the kernel lost events, or when the folder is attached
// again) records only the paths whose state differs now, so that a change already recorded and
// unchanged since is not recorded a second time, while one whose events were lost is.
// Used by the watch thread only.
namespace quor::watch {

// A path's state as lstat tells it (a link itself, never what it leads to). A write changes the
// change time (ctime), which, unlike the modification time, no program can set back; a file
// saved by renaming a new one over it is another inode. Two equal states are taken as the same
// contents.
struct PathState {
  bool exists = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const PathState&) const = default;
};

// The state of `path` (absolute) now; `exists` false when lstat fails.
PathState path_state(const std::string& path);

// Paths by their name relative to the folder (relative_path_bytes), whatever spelling of the
// folder their events carry.
class RecordedStates {
 public:
  // `root`: the folder, absolute.
  explicit RecordedStates(std::string root) : root_(std::move(root)) {}

  // At most this many names are kept. When full, the gone ones are forgotten (files made and
  // removed again under ever new names); if more than half remain, no further name is kept
  // until the next rescan. A name not kept is recorded again by a rescan that finds it changed.
  static constexpr size_t kMaxKept = 200'000;

  // `name` was recorded in `state` (or, at the start, found changed before the watch began).
  void record(const std::string& name, const PathState& state);

  // Of `found` (the names a rescan found changed from the last commit, each once), those not in
  // the state recorded for them now. Forgets every other name: one a rescan does not find is as
  // committed (or changed back), and one found changed is recorded when its batch is. Costs an
  // lstat per found name.
  std::vector<std::string> changed_since_recorded(const std::vector<std::string>& found);

  // Whether `name` was last recorded as existing; true also while names are not kept (full),
  // when that cannot be told.
  bool knew_existing(const std::string& name) const;

 private:
  std::string root_;
  // Emptied down to the unchanged ones at each rescan; at most kMaxKept.
  std::unordered_map<std::string, PathState> states_;
  bool full_ = false;  // kMaxKept reached with more than half of them there: keep no new name
};

}  // namespace quor::watch
