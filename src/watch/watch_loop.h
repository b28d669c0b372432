#pragma once

#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/services.h"
#include "watch/inotify_watcher.h"
#include "watch/settings.h"
#include "watch/stop_signal.h"

// The folder watch: a thread that watches every folder of the workspace, collects the changed
// file paths until the watcher is quiet for the quiet period, and hands them over as one
// batch: a capture-canary proof, or one write attempt decided like any other.
//
// Threads: the watch thread (run_watch_loop) and the watcher's reader, which only fills the
// channel. The watch thread takes the runtime lock at most once per batch, after its file reads
// and git runs.
namespace quor::watch {

// Watches `root` (absolute) and every folder below it that the ignore rule keeps (tested on the
// path relative to `root`), links followed, except a link back into a folder on the way down.
// Folders created later are not added. A folder that cannot be listed is watched but not
// entered. Fails with the watcher's text at the first folder that cannot be watched; stops
// early, without failing, once `stop` is requested.
std::expected<void, std::string> register_watch_dirs(InotifyWatcher& watcher,
                                                     const std::string& root,
                                                     const StopSignal& stop);

// Handles one batch (absolute paths in pending order) to its end, printing its lines.
void handle_batch(service::Services& services, const WatchSettings& settings,
                  const std::vector<std::string>& batch);

// The watch thread's body: returns when the watch cannot start ("watch disabled: ..."), when
// the watcher's channel closes, or after `stop` is requested (at the latest once the batch in
// hand is finished).
void run_watch_loop(service::Services& services, const WatchSettings& settings, StopSignal& stop);

// The running watch thread, named "quor-watch", owned by the process object. While it runs,
// services.watch_live is true; the thread clears it when it ends, for whatever reason.
class WatchThread {
 public:
  // Starts the thread; the error "watch thread" when the system cannot create it.
  static std::expected<std::unique_ptr<WatchThread>, std::string> start(service::Services& services,
                                                                        WatchSettings settings);
  // Stops and joins.
  ~WatchThread();
  WatchThread(const WatchThread&) = delete;
  WatchThread& operator=(const WatchThread&) = delete;

  // Asks the thread to end; returns at once. Safe from any thread.
  void stop();
  // Waits for the thread to end. Idempotent.
  void join();

 private:
  explicit WatchThread(StopSignal stop) : stop_(std::move(stop)) {}
  StopSignal stop_;
  std::thread thread_;
};

}  // namespace quor::watch
