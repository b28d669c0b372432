#include "watch/watch_loop.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <set>
#include <system_error>
#include <variant>

#include "service/watch.h"
#include "util/retry_delay.h"
#include "watch/attempt.h"
#include "watch/canary.h"
#include "watch/registration.h"
#include "workspace/files.h"
#include "workspace/ignore.h"
#include "workspace/paths.h"
#include "workspace/repo_identity.h"

namespace quor::watch {
namespace {

using workspace::FileInfo;
using workspace::FileKind;

// The gateway's own database file and its companions, which change at every decision: a batch
// that held them would make the next batch, without end. Matched by name within the database's
// folder, that folder compared by device and inode, so any spelling of the path matches.
class OwnFiles {
 public:
  explicit OwnFiles(const std::optional<std::string>& database_path) {
    if (!database_path) return;
    const std::string absolute = workspace::absolute_path(*database_path);
    const std::string_view name = workspace::final_component(absolute);
    if (name.empty()) return;
    for (std::string_view suffix : {"", "-wal", "-shm", "-journal"}) {
      names_.insert(std::string(name) + std::string(suffix));
    }
    folder_ = workspace::stat_path(workspace::parent_path(absolute));
  }

  bool contains(const std::string& path) const {
    if (!folder_ || !names_.contains(std::string(workspace::final_component(path)))) return false;
    const auto folder = workspace::stat_path(workspace::parent_path(path));
    return folder && folder->device == folder_->device && folder->inode == folder_->inode;
  }

 private:
  std::set<std::string> names_;
  std::optional<FileInfo> folder_;
};

}  // namespace

std::optional<WaitingBatch> handle_batch(service::Services& services,
                                         const WatchSettings& settings,
                                         const std::vector<std::string>& changed) {
  const PrintLine& print = settings.print;
  // A watched folder moved away and replaced by a link out would name files elsewhere.
  const workspace::FolderBounds bounds(settings.root);
  std::vector<std::string> batch;
  for (const std::string& path : changed) {
    if (bounds.holds(workspace::parent_path(path))) batch.push_back(path);
  }
  if (batch.empty()) return std::nullopt;
  if (auto canary_id = find_canary(batch, bounds)) {
    service::WatchCanary canary{
        std::move(*canary_id),
        workspace::repo_slug_for_dir(settings.root, settings.github_web_host),
        canary_agent_id(settings.agent_id), canary_session_id(settings.session_id)};
    auto recorded = service::record_watch_canary(services, canary);
    if (!recorded) print(Stream::kErr, "capture canary failed: " + recorded.error().message);
    return std::nullopt;  // a canary batch never becomes an attempt
  }

  // The hooks' record of the folder's tracked names serves when it is of the same folder.
  const workspace::TrackedNames* tracked =
      services.tracked_names.folder() == settings.root ? &services.tracked_names : nullptr;
  const std::string root = workspace::absolute_path(settings.root);
  // Paths an agent hook recorded itself: the rest of the batch is built again without them.
  std::set<std::string> hook_written;
  // The batch's paths that a hook's record does not stand for: relative to the folder, else as
  // given (absolute).
  const auto own_paths = [&](bool relative) {
    std::vector<std::string> own;
    for (const std::string& path : batch) {
      std::string text = workspace::relative_path_string(root, path);
      if (!hook_written.contains(text)) own.push_back(relative ? std::move(text) : path);
    }
    return own;
  };
  // Kept to be tried again: those of the batch's paths.
  const auto wait = [&](const service::ServiceError& error) {
    return WaitingBatch{own_paths(false), error.message};
  };
  while (true) {
    auto envelope = build_watch_attempt(settings, batch, hook_written, tracked);
    if (!envelope) {
      const std::vector<std::string> relative = own_paths(true);
      if (relative.empty()) return std::nullopt;
      if (auto done = service::supersede_watch_paths(services, relative); !done) {
        if (service::may_pass(done.error())) return wait(done.error());
        print(Stream::kErr, "watch supersede failed: " + done.error().message);
      }
      return std::nullopt;
    }

    service::WatchDecision outcome = service::decide_watch_attempt(services, std::move(*envelope));
    if (!outcome.hook_written.empty()) {
      const size_t before = hook_written.size();
      hook_written.insert(outcome.hook_written.begin(), outcome.hook_written.end());
      // Nothing new to leave out: never loop.
      if (hook_written.size() == before) return std::nullopt;
      continue;
    }
    if (outcome.dropped()) return std::nullopt;
    const auto& decision = *outcome.decision;
    // A batch that waits withdrew nothing: its withdrawal is tried again with it.
    if (!decision && service::may_pass(decision.error())) return wait(decision.error());
    if (outcome.supersede_error) {
      print(Stream::kErr, "watch supersede failed: " + outcome.supersede_error->message);
    }
    if (decision) {
      print(Stream::kOut, "workspace write recorded " + decision->attempt_id + " " +
                              std::string(decision->status.debug_name()));
    } else {
      print(Stream::kErr, "watch evaluate failed: " + decision.error().message);
    }
    return std::nullopt;
  }
}

void run_watch_loop(service::Services& services, const WatchSettings& settings, StopSignal& stop) {
  const PrintLine& print = settings.print;
  auto channel = std::make_shared<EventChannel>();
  auto watcher = InotifyWatcher::create(channel, stop);
  if (!watcher) {
    print(Stream::kErr, "watch disabled: " + watcher.error());
    return;
  }
  // Events carry the absolute form of the folder; relative texts are taken against it.
  const std::string root = workspace::absolute_path(settings.root);
  FolderRegistration registration(
      [&watcher = **watcher](const std::string& dir) { return watcher.watch_directory(dir); }, root,
      stop, print);
  if (auto registered = registration.register_all(); !registered) {
    print(Stream::kErr, "watch disabled: " + registered.error());
    return;
  }
  if (stop.requested()) return;
  print(Stream::kOut, "Watching local workspace writes in " + settings.root);

  const OwnFiles own_files(settings.database_path);
  using Clock = std::chrono::steady_clock;
  std::set<std::string, workspace::PathLess> pending;
  // When pending becomes a batch: a quiet period after the last message.
  Clock::time_point quiet_at;
  // The paths of batches that could not be decided yet, each once, tried again on a timer as
  // one batch (their files as they are then: the newest change). Bounded by the folder's paths.
  std::set<std::string, workspace::PathLess> waiting;
  Clock::time_point retry_at;
  // A batch that could not be decided is tried again on this schedule (1 s doubling to 8 s).
  util::RetryDelay retry_delay;
  bool told_waiting = false;  // said once until a batch is handled to its end again
  const auto handle = [&](const std::vector<std::string>& batch) {
    std::optional<WaitingBatch> kept = handle_batch(services, settings, batch);
    if (!kept) {
      // The gateway decides again: what waits is tried at once, and from the shortest delay.
      retry_at = Clock::now();
      retry_delay.reset();
      told_waiting = false;
      return;
    }
    if (!told_waiting) {
      print(Stream::kErr, "watch waiting to decide changes: " + kept->reason +
                              "; they are kept and tried again");
      told_waiting = true;
    }
    waiting.insert(kept->paths.begin(), kept->paths.end());
    retry_at = Clock::now() + retry_delay.next();
  };
  // Milliseconds from now until `at`, rounded up; none once it has passed.
  const auto until = [](Clock::time_point at) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()),
                    std::chrono::milliseconds(0));
  };
  WatchMessage message;
  while (!stop.requested()) {
    if (!waiting.empty() && Clock::now() >= retry_at) {
      const std::vector<std::string> batch(waiting.begin(), waiting.end());
      waiting.clear();
      handle(batch);
      continue;
    }
    std::chrono::milliseconds wait = pending.empty() ? settings.quiet_period : until(quiet_at);
    if (!waiting.empty()) wait = std::min(wait, until(retry_at));
    const EventChannel::Status status = channel->receive(message, wait);
    if (status == EventChannel::Status::kClosed) return;
    if (status == EventChannel::Status::kTimeout) {
      if (pending.empty() || Clock::now() < quiet_at) continue;
      const std::vector<std::string> batch(pending.begin(), pending.end());
      pending.clear();
      // The batch holds the newest change of these paths.
      for (const std::string& path : batch) waiting.erase(path);
      handle(batch);
      continue;
    }
    // Every message, whatever becomes of it, starts the quiet period afresh.
    quiet_at = Clock::now() + settings.quiet_period;
    if (const std::string* error = std::get_if<std::string>(&message)) {
      print(Stream::kErr, "watch error: " + *error);
      continue;
    }
    const WatchEvent& event = std::get<WatchEvent>(message);
    if (event.kind == EventKind::kAccess || event.kind == EventKind::kOther) continue;
    const auto keep = [&](const std::string& path) {
      if (workspace::is_ignored_workspace_path(workspace::relative_path_bytes(root, path))) return;
      if (own_files.contains(path)) return;
      pending.insert(path);
    };
    for (const std::string& path : event.paths) {
      // A link, to a folder too, is a changed entry of its own: git records the link itself.
      if (workspace::is_link(path) || !workspace::is_directory(path)) {
        keep(path);
      } else if (event.kind == EventKind::kCreate || event.kind == EventKind::kModify) {
        // A folder made or moved in: its own events come only once it is watched.
        for (const std::string& found : registration.register_new(path)) keep(found);
      }
    }
  }
}

std::expected<std::unique_ptr<WatchThread>, std::string> WatchThread::start(
    service::Services& services, WatchSettings settings) {
  auto stop = StopSignal::create();
  if (!stop) return std::unexpected(std::string("watch thread"));
  std::unique_ptr<WatchThread> watch(new WatchThread(std::move(*stop)));
  services.watch_live = true;
  try {
    watch->thread_ = std::thread([&services, settings = std::move(settings), w = watch.get()] {
      ::pthread_setname_np(::pthread_self(), "quor-watch");
      // Whatever ends the watch, the state view stops calling it live.
      struct ClearLive {
        std::atomic<bool>& live;
        ~ClearLive() { live = false; }
      } clear_live{services.watch_live};
      try {
        run_watch_loop(services, settings, w->stop_);
      } catch (const std::exception& error) {
        settings.print(Stream::kErr, std::string("watch failed: ") + error.what());
      }
    });
  } catch (const std::system_error&) {
    services.watch_live = false;
    return std::unexpected(std::string("watch thread"));
  }
  return watch;
}

WatchThread::~WatchThread() {
  stop();
  join();
}

void WatchThread::stop() { stop_.request(); }

void WatchThread::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace quor::watch
