#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "watch/events.h"
#include "watch/stop_signal.h"

// The file-change watcher on Linux inotify: one non-recursive watch per directory (and one per
// file that is to be seen whatever name it is written through), events with absolute paths
// delivered into an EventChannel from a reader thread of its own, which never waits for the
// channel's receiver.
//
// Watched: creation, removal, data and metadata changes, moves in and out, the close of a file
// opened for writing (kModify: a write through a mapping shows no other event), and the removal or move of a watched directory itself. Reads
// are not watched: the gateway's own git runs read the workspace after every batch, and every
// read would otherwise wake the watch.
namespace quor::watch {

// Why a folder could not be watched.
struct WatchRefusal {
  std::string text;    // names the folder and the reason
  bool limit = false;  // the system's limit on watches is reached: no further folder gets one
};

class InotifyWatcher {
 public:
  // Starts the reader thread. `stop` (which must outlive the watcher) ends it, and so does the
  // watcher's release; it also ends when the kernel stops answering. Either way it closes `sink`
  // last. `before_read`, when given, runs on the reader thread before each read of the kernel's
  // queue: a test holds the reader there while events pile up.
  static std::expected<std::unique_ptr<InotifyWatcher>, std::string> create(
      std::shared_ptr<EventChannel> sink, const StopSignal& stop,
      std::function<void()> before_read = {});
  // Ends the reader and every watch of this watcher; `stop` is left as it is.
  ~InotifyWatcher();
  InotifyWatcher(const InotifyWatcher&) = delete;
  InotifyWatcher& operator=(const InotifyWatcher&) = delete;

  // Watches the directory `path` (absolute; a link to a directory is followed). Events of its
  // entries carry `path` joined with the entry's name. True when `path` is a new name for the
  // watcher: a new watch, or a directory watched so far under another name that no longer leads
  // to it (moved; its events now carry `path`); false when it is watched under this very name
  // already, or under another name that still is that directory (its events keep that name).
  // Fails with a text naming the path and the reason, e.g. when the system's limit on watches
  // is reached.
  std::expected<bool, WatchRefusal> watch_directory(const std::string& path);

  // Watches each of `files` (absolute paths of regular files; a link is not followed) as a file:
  // its data and metadata changes come as events carrying that path, whatever name they were
  // made through, a name outside every watched folder too. The file watches given before and not
  // now end. A path that cannot be watched now (gone, no file, the limit reached) is left out.
  void watch_files(const std::vector<std::string>& files);

 private:
  InotifyWatcher(int fd, std::shared_ptr<EventChannel> sink, const StopSignal& stop,
                 StopSignal released, std::function<void()> before_read);
  void read_loop();
  // Turns the events in buffer[0, size) into messages.
  void deliver(const char* buffer, size_t size);

  int fd_;
  std::shared_ptr<EventChannel> sink_;
  const StopSignal& stop_;
  StopSignal released_;  // requested by the destructor
  std::function<void()> before_read_;
  std::mutex mutex_;
  std::unordered_map<int, std::string> directories_;  // by watch descriptor; guarded by mutex_
  std::unordered_map<int, std::string> files_;        // by watch descriptor; guarded by mutex_
  std::thread reader_;
};

}  // namespace quor::watch
