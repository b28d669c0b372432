#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/services.h"
#include "watch/inotify_watcher.h"
#include "watch/settings.h"
#include "watch/stop_signal.h"

// The folder watch: a thread that watches every folder of the workspace (FolderRegistration,
// also for the folders that appear later), collects the changed file paths until the watcher is
// quiet for the quiet period, and hands them over as one batch: a capture-canary proof, or one
// write attempt decided like any other.
//
// Threads: the watch thread (run_watch_loop) and the watcher's reader, which only fills the
// channel. The watch thread takes the runtime lock at most once per batch, after its file reads
// and git runs.
namespace quor::watch {

// A batch that could not be decided for a failure that may pass (service::may_pass): its paths
// (absolute, those a hook's record does not stand for), to be tried again as a batch, and the
// failure's text.
struct WaitingBatch {
  std::vector<std::string> paths;
  std::string reason;
};

// Handles one batch (absolute paths in pending order) to its end, printing its lines. Paths whose
// folder lies outside the watched folder (reached through a link) are left out, and so are the
// paths an agent hook reported writing within the last 10 seconds (its record stands for them):
// the rest of the batch is recorded without them. A batch that cannot be decided now (a store
// fault, a row that does not read) is given back, having left nothing behind.
std::optional<WaitingBatch> handle_batch(service::Services& services,
                                         const WatchSettings& settings,
                                         const std::vector<std::string>& batch);

// The watch thread's body: returns when the watch cannot start ("watch disabled: ..."), when
// the watcher's channel closes, or after `stop` is requested (at the latest once the batch in
// hand is finished). A batch handle_batch gives back waits, its paths merged by path with those
// of other such batches, and is tried again on a timer, also when no further change comes;
// standard error says once that changes wait, until a batch is decided again.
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
