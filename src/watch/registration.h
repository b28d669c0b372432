#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "watch/inotify_watcher.h"
#include "watch/settings.h"
#include "watch/stop_signal.h"
#include "workspace/files.h"

// Which folders of the watched folder get a watch: the whole tree at the start, and every folder
// that appears later (created, or moved in) with the folders below it. Runs on the watch thread.
namespace quor::watch {

// Adds a watch on a folder, as InotifyWatcher::watch_directory does: true when the name is new
// to the watcher, false when the folder is watched under this name already.
using AddWatch = std::function<std::expected<bool, WatchRefusal>(const std::string& dir)>;

class FolderRegistration {
 public:
  // `root` is absolute. Lines go to `print`, which must outlive this object.
  FolderRegistration(AddWatch add, std::string root, const StopSignal& stop,
                     const PrintLine& print);

  // Watches the root (a link when it is one, followed) and every folder below it that the ignore
  // rule keeps (tested on the path relative to the root), each by the one path git gives it: no
  // link below the root is followed, a link to a folder is an entry like a file, seen by the
  // events of the folder that holds it. A folder that cannot be listed is watched but not
  // entered. A folder below the root that cannot be watched is skipped with one line on
  // standard error, "watch skipped: " and the refusal naming it, and the rest is watched; once
  // the system's limit on watches is reached, one line says so for all the folders that then go
  // without ("watch skipped: " and the first refusal, then "; later folders are not watched
  // either"), until a watch is added again. Fails with the refusal's text only when the root
  // itself cannot be watched. Stops early, without failing, once the stop is requested.
  std::expected<void, std::string> register_all();

  // For `dir` (absolute, below the root), a folder seen after the start: watches it and the
  // folders below it as register_all does, and gives the paths (absolute) of the other entries
  // (links included) of every folder watched now, so that what was written into them before
  // their watch existed is not missed. Nothing when the rules leave `dir` out, it is a link, or
  // it is watched already (its entries are then seen by their own events).
  std::vector<std::string> register_new(const std::string& dir);

  // After the watcher lost events: walks the whole tree again as register_all does, entering the
  // folders watched already too, so that a folder whose creation was among the lost events is
  // watched from now on. The files of those folders are not given: a rescan finds them.
  void register_again();

 private:
  // Watches `dir` (absolute; `relative` is its path below the root, `ancestors` the folders
  // above it) and, when that name is new (or `enter_watched`), the folders below it; adds the
  // other entries of the folders watched now to `found` when given. Gives the refusal when `dir`
  // itself could not be watched; refusals below it are reported.
  std::optional<WatchRefusal> walk(const std::string& dir, const std::string& relative,
                                   workspace::AncestorChain& ancestors,
                                   std::vector<std::string>* found, bool enter_watched = false);
  // One line for a folder that could not be watched (one for all once the limit is reached).
  void report(const WatchRefusal& refusal);

  AddWatch add_;
  std::string root_;
  const StopSignal& stop_;
  const PrintLine& print_;
  bool at_limit_ = false;          // the last refusal was the limit, and none was added since
  std::set<std::string> skipped_;  // folders already named in a line
};

}  // namespace quor::watch
