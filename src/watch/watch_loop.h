#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "service/services.h"
#include "watch/inotify_watcher.h"
#include "watch/recorded_states.h"
#include "watch/seen_files.h"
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

// What the watch thread keeps between batches.
struct WatchMemory {
  // `root`: the folder, absolute.
  explicit WatchMemory(std::string root) : recorded(std::move(root)) {}
  SeenFiles seen;           // the governed files' content as last seen
  RecordedStates recorded;  // every recorded path's state
};

// Handles one batch (absolute paths in pending order) to its end, printing its lines. Paths whose
// folder lies outside the watched folder (reached through a link) are left out, and so are the
// paths an agent hook reported writing within the last 10 seconds in a call decided in the
// watching room, while the file holds the content that call left (its record stands for them):
// the rest of the batch is recorded without them. A batch that cannot be decided now (a store
// fault, a row that does not read) is given back, having left nothing behind. `attempt_paths`,
// when given, receives the payload paths of the last attempt decided (its entries: the batch's
// paths and the files that changed with them, such as other names of a file).
//
// With `memory`, a governed file is compared with what the watch last saw of it (not only
// with the last commit): a change git no longer shows, or hides, is recorded as the change from
// that content. A file whose change waits for review withdraws it only once it is back to the
// content it had before that change, and leaves it waiting otherwise (committed, say). A gone
// path that was no file the watch or git knew is left out. What the batch was decided on is
// then remembered as seen, unless it is given back.
std::optional<WaitingBatch> handle_batch(service::Services& services, const WatchSettings& settings,
                                         const std::vector<std::string>& batch,
                                         std::vector<std::string>* attempt_paths = nullptr,
                                         WatchMemory* memory = nullptr);

// The watch thread's body: returns when the watch cannot start ("watch disabled: ..."), when
// the watcher's channel closes, or after `stop` is requested (at the latest once the batch in
// hand is finished). A batch handle_batch gives back waits, its paths merged by path with those
// of other such batches, and is tried again on a timer, also when no further change comes;
// standard error says once that changes wait, until a batch is decided again.
//
// Nothing is missed when events are: when the kernel's event queue overflows, the folder is
// rescanned once the watcher is quiet (git's changed and untracked files, and the governed files
// the watch saw, by their content), and the paths whose
// state differs from the one their last batch read (or, for changes older than the watch, from
// the one at its start) join the pending batch; standard error says so once per rescan. When
// the folder's path no longer leads to the folder watched (removed, moved away, replaced),
// standard error says so once, the watch stops being live and lets go of its watches and of
// what it had not recorded yet; every 2 s it looks for a folder at the path, and once there is
// one, watches it, rescans it and is live again. The whole folder is walked and listed only at
// the start, after an overflow and when attached again: no event costs that.
void run_watch_loop(service::Services& services, const WatchSettings& settings, StopSignal& stop);

// The running watch thread, named "quor-watch", owned by the process object. While it runs and
// its folder is there, services.watch_live is true; the thread clears it when the folder goes
// and when it ends, for whatever reason.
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
