#include "watch/watch_loop.h"

#include <poll.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "govern/path_classify.h"
#include "records/envelope.h"
#include "service/watch.h"
#include "util/hex.h"
#include "util/retry_delay.h"
#include "util/utf8.h"
#include "watch/attempt.h"
#include "watch/canary.h"
#include "watch/recorded_states.h"
#include "watch/registration.h"
#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/hard_links.h"
#include "workspace/ignore.h"
#include "workspace/paths.h"
#include "workspace/repo_identity.h"

namespace quor::watch {
namespace {

using workspace::FileInfo;
using workspace::FileKind;

// How often the watch looks whether its folder's path still leads to the folder it watches (it
// may have been moved away, or something above it), and, while none does, whether one is there.
constexpr std::chrono::milliseconds kFolderCheckInterval{2000};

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

// The governed files of a batch, compared with what the watch saw of them.
struct GovernedFiles {
  std::map<std::string, SeenFile> now;  // by name: each as it is now
  // Back to their content before a change of theirs that waits: it is withdrawn, and they are
  // no change.
  std::vector<std::string> back;
  // Texts (as the payload names them) of those whose waiting change is still on disk: no
  // withdrawal for them.
  std::set<std::string> still_held;
  // Texts of those the same as the watch last saw them: no change of theirs to record.
  std::set<std::string> unchanged;
  BatchBaseline baseline;
};

// Reads each governed file of `batch` and compares it with what `memory` saw; one git run for
// HEAD, one more when a changed file may be back at its committed content.
GovernedFiles compare_with_seen(const std::string& root, const std::vector<std::string>& batch,
                                WatchMemory& memory) {
  GovernedFiles governed;
  for (const std::string& path : batch) {
    const std::string name = workspace::relative_path_bytes(root, path);
    if (name.empty() || name == path || !is_governed_name(name)) continue;
    std::optional<SeenFile> now = read_seen(root, name);
    if (!now) continue;
    if (const SeenFile* before = memory.seen.before_held(name)) {
      if (now->same(*before)) {
        governed.back.push_back(name);
      } else {
        governed.still_held.insert(util::sanitize_utf8(name));
      }
    }
    const SeenFile* last = memory.seen.last(name);
    if (last && last->same(*now)) {
      governed.unchanged.insert(util::sanitize_utf8(name));  // touched, or written as it was
    } else if (last) {
      governed.baseline.since_seen.emplace(name, std::pair(*last, *now));
    }
    governed.now.emplace(name, std::move(*now));
  }
  if (!governed.now.empty()) {
    const std::string head = head_commit(root);
    for (auto& [name, now] : governed.now) now.head = head;
    // A file back at its committed content, no commit made since the watch saw it, went back
    // to the commit: no change of it to show beyond git's (none).
    std::vector<std::string> unmoved;
    for (const auto& [name, change] : governed.baseline.since_seen) {
      if (change.first.head == head && change.second.exists) unmoved.push_back(name);
    }
    if (!unmoved.empty()) {
      const std::map<std::string, std::string> committed = committed_blobs(root, unmoved);
      for (const std::string& name : unmoved) {
        const auto blob = committed.find(name);
        if (blob != committed.end() && blob->second == governed.now.at(name).blob_id) {
          governed.baseline.since_seen.erase(name);
        }
      }
    }
  }
  governed.baseline.known = [&memory](const std::string& name) {
    return memory.recorded.knew_existing(name) || memory.seen.last(name) != nullptr;
  };
  return governed;
}

}  // namespace

std::optional<WaitingBatch> handle_batch(service::Services& services, const WatchSettings& settings,
                                         const std::vector<std::string>& changed,
                                         std::vector<std::string>* attempt_paths,
                                         WatchMemory* memory) {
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
  // Paths a hook's call claimed, whose file holds other content: the watch records them.
  std::set<std::string> not_as_claimed;
  // The governed files of the batch against what the watch saw of them.
  GovernedFiles governed;
  if (memory) governed = compare_with_seen(root, batch, *memory);
  std::map<std::string, SeenFile>& governed_now = governed.now;
  const std::vector<std::string>& back = governed.back;
  const std::set<std::string>& still_held = governed.still_held;
  const BatchBaseline& baseline = governed.baseline;
  // Once the batch is decided (or found no change): what it saw is the content last seen.
  const auto remember = [&](std::optional<bool> held) {
    if (!memory) return;
    for (auto& [name, now] : governed_now) {
      if (std::find(back.begin(), back.end(), name) != back.end()) {
        memory->seen.settle(name, std::move(now));
      } else {
        // No new decision of it (a hook's record stands for it) leaves a waiting change waiting.
        const bool decided = held && !hook_written.contains(util::sanitize_utf8(name));
        memory->seen.see(name, std::move(now),
                         decided ? *held : memory->seen.before_held(name) != nullptr);
      }
    }
  };
  if (!back.empty()) {
    std::vector<std::string> texts;
    for (const std::string& name : back) texts.push_back(util::sanitize_utf8(name));
    if (auto done = service::supersede_watch_paths(services, texts); !done) {
      if (service::may_pass(done.error())) return WaitingBatch{batch, done.error().message};
      print(Stream::kErr, "watch supersede failed: " + done.error().message);
    }
  }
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
  // The files back to their content before their waiting change are no change.
  std::set<std::string> left_out = governed.unchanged;
  for (const std::string& name : back) left_out.insert(util::sanitize_utf8(name));
  while (true) {
    left_out.insert(hook_written.begin(), hook_written.end());
    auto envelope = build_watch_attempt(settings, batch, left_out, tracked,
                                        memory ? &baseline : nullptr);
    if (!envelope) {
      std::vector<std::string> relative = own_paths(true);
      // A change that waits for review is withdrawn only by its file's return to what it
      // was before it.
      std::erase_if(relative, [&](const std::string& name) {
        return still_held.contains(name) || left_out.contains(name);
      });
      if (!relative.empty()) {
        if (auto done = service::supersede_watch_paths(services, relative); !done) {
          if (service::may_pass(done.error())) return wait(done.error());
          print(Stream::kErr, "watch supersede failed: " + done.error().message);
        }
      }
      remember(std::nullopt);
      return std::nullopt;
    }

    if (attempt_paths) *attempt_paths = records::watch_attempt_paths(*envelope);
    service::WatchDecision outcome =
        service::decide_watch_attempt(services, std::move(*envelope), not_as_claimed);
    if (!outcome.hook_written.empty()) {
      const size_t before = hook_written.size() + not_as_claimed.size();
      // The hook's record stands only for the content its call left: anything else there now
      // is a change of its own.
      for (service::HookWriteClaim& claim : outcome.hook_written) {
        const std::optional<SeenFile> now = read_seen(root, claim.path);
        const bool as_claimed =
            now && now->exists &&
            util::hex_lower(util::digest_bytes(now->digest)) == claim.content_sha256;
        (as_claimed ? hook_written : not_as_claimed).insert(std::move(claim.path));
      }
      // Nothing new to leave out or disregard: never loop.
      if (hook_written.size() + not_as_claimed.size() == before) {
        remember(std::nullopt);
        return std::nullopt;
      }
      continue;
    }
    if (outcome.dropped()) {
      remember(std::nullopt);
      return std::nullopt;
    }
    const auto& decision = *outcome.decision;
    // A batch that waits withdrew nothing: its withdrawal is tried again with it.
    if (!decision && service::may_pass(decision.error())) return wait(decision.error());
    remember(decision && decision->review_url.has_value());  // held: in escrow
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

namespace {

// The watch thread's state: the folder's watcher while it is attached, the changed paths
// collected, the batches that wait, and what was recorded of each path.
class WatchLoop {
 public:
  WatchLoop(service::Services& services, const WatchSettings& settings, StopSignal& stop)
      : services_(services),
        settings_(settings),
        print_(settings.print),
        stop_(stop),
        root_(workspace::absolute_path(settings.root)),
        own_files_(settings.database_path),
        memory_(root_) {}

  void run() {
    if (auto attached = attach(); !attached) {
      print_(Stream::kErr, "watch disabled: " + attached.error());
      return;
    }
    if (stop_.requested()) return;
    // What has changed before the watch began is not its to record; a rescan leaves it out
    // until it changes again.
    if (auto found = found_changes()) {
      for (const std::string& name : *found) {
        memory_.recorded.record(name, path_state(workspace::join_path(root_, name)));
      }
    }
    see_governed_files();
    print_(Stream::kOut, "Watching local workspace writes in " + settings_.root);
    while (!stop_.requested()) {
      if (!watcher_) {
        wait_for_folder();
        continue;
      }
      if (Clock::now() >= check_at_) {
        check_at_ = Clock::now() + kFolderCheckInterval;
        if (folder_replaced()) {
          detach();
          continue;
        }
      }
      if (!waiting_.empty() && Clock::now() >= retry_at_) {
        const std::vector<std::string> batch(waiting_.begin(), waiting_.end());
        waiting_.clear();
        handle(batch);
        watch_as_files(batch);
        continue;
      }
      const bool collecting = !pending_.empty() || rescan_due_ || head_moved_;
      std::chrono::milliseconds wait = collecting ? until(quiet_at_) : settings_.quiet_period;
      if (!waiting_.empty()) wait = std::min(wait, until(retry_at_));
      wait = std::min(wait, until(check_at_));
      WatchMessage message;
      const EventChannel::Status status = channel_->receive(message, wait);
      if (status == EventChannel::Status::kClosed) return;
      if (status == EventChannel::Status::kTimeout) {
        if (!collecting || Clock::now() < quiet_at_) continue;
        if (folder_replaced()) {
          detach();
          continue;
        }
        if (rescan_due_) rescan_after_lost_events();
        if (head_moved_) handle_head_move();
        if (pending_.empty()) continue;
        const std::vector<std::string> batch(pending_.begin(), pending_.end());
        pending_.clear();
        // The batch holds the newest change of these paths.
        for (const std::string& path : batch) waiting_.erase(path);
        handle(batch);
        watch_as_files(batch);
        continue;
      }
      // Every message, whatever becomes of it, starts the quiet period afresh.
      quiet_at_ = Clock::now() + settings_.quiet_period;
      if (const std::string* error = std::get_if<std::string>(&message)) {
        print_(Stream::kErr, "watch error: " + *error);
        continue;
      }
      take(std::get<WatchEvent>(message));
    }
  }

 private:
  using Clock = std::chrono::steady_clock;

  // Milliseconds from now until `at`, rounded up; none once it has passed.
  static std::chrono::milliseconds until(Clock::time_point at) {
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()),
                    std::chrono::milliseconds(0));
  }

  // A new watcher on the folder, every folder of it registered; the text of the refusal when
  // the folder itself cannot be watched.
  std::expected<void, std::string> attach() {
    auto channel = std::make_shared<EventChannel>();
    auto watcher = InotifyWatcher::create(channel, stop_, settings_.before_read);
    if (!watcher) return std::unexpected(std::move(watcher.error()));
    auto registration = std::make_unique<FolderRegistration>(
        [&watcher = **watcher](const std::string& dir) { return watcher.watch_directory(dir); },
        root_, stop_, print_);
    if (auto registered = registration->register_all(); !registered) {
      return std::unexpected(std::move(registered.error()));
    }
    channel_ = std::move(channel);
    watcher_ = std::move(*watcher);
    registration_ = std::move(registration);
    check_at_ = Clock::now() + kFolderCheckInterval;
    governed_.clear();
    governed_listed_ = false;
    watch_as_files({});
    watch_head();
    return {};
  }

  // Watches git's folder of this worktree (a linked worktree's own, named by its ".git" file)
  // and its "logs" folder: every move of HEAD (commit, reset, cherry-pick, merge, checkout)
  // writes HEAD itself or appends to logs/HEAD, though no file of the watched folder may raise
  // an event. A repository without commits has no "logs" yet: its creation is seen in git's
  // folder. One git run per attach; none without a repository.
  void watch_head() {
    git_dir_.clear();
    head_moved_ = false;
    const workspace::GitOutput git =
        workspace::run_git(root_, {"rev-parse", "--absolute-git-dir"});
    if (!git.success) return;
    std::string dir = git.out;
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    if (dir.empty() || dir.front() != '/') return;
    if (!watcher_->watch_directory(dir)) return;
    git_dir_ = std::move(dir);
    (void)watcher_->watch_directory(workspace::join_path(git_dir_, "logs"));
  }

  // True when `event` is of git's folder (or its "logs" folder) rather than of the watched
  // folder's files: it is no change of theirs. Marks HEAD as moved when it names HEAD or logs.
  bool take_git_event(const WatchEvent& event) {
    if (git_dir_.empty() || event.paths.empty()) return false;
    const std::string logs = workspace::join_path(git_dir_, "logs");
    for (const std::string& path : event.paths) {
      const std::string parent = workspace::parent_path(path);
      if (path != git_dir_ && path != logs && parent != git_dir_ && parent != logs) return false;
    }
    if (event.kind == EventKind::kAccess || event.kind == EventKind::kOther) return true;
    for (const std::string& path : event.paths) {
      const std::string_view name = workspace::final_component(path);
      if (name == "HEAD" || path == logs) head_moved_ = true;
      if (path == logs && event.kind == EventKind::kCreate) {
        (void)watcher_->watch_directory(logs);
      }
    }
    return true;
  }

  // After HEAD moved: the governed files whose content differs from what the watch last saw
  // form a batch of their own (a change committed with no event the watch handles, e.g. one
  // written through a mapping still open). Reads each seen file; runs no git unless one
  // changed. The batch leaves them seen as they are, so that their own events later make no
  // second record.
  void handle_head_move() {
    head_moved_ = false;
    std::vector<std::string> moved;
    for (const std::string& name : memory_.seen.names()) {
      const std::optional<SeenFile> now = read_seen(root_, name);
      const SeenFile* last = memory_.seen.last(name);
      if (now && last && !last->same(*now)) moved.push_back(workspace::join_path(root_, name));
    }
    if (moved.empty()) return;
    for (const std::string& path : moved) {
      pending_.erase(path);
      waiting_.erase(path);
    }
    handle(moved);
    watch_as_files(moved);
  }

  // Watched as files, so that a write through any of their names is seen (a name outside the
  // folder changes none of the folders watched): every file the tracked names know with more
  // than one name, and the tracked files of a governed kind (workflows, connector and hook
  // settings, secrets, access and deployment files: few in any repository), whose link count
  // may grow unseen.
  // Brought up to date when the folder is attached and after each batch (the names looked at
  // again as the tracked names' notices tell); the governed ones are listed again only after a
  // batch that holds a path of that kind (one may have been added or renamed).
  void watch_as_files(const std::vector<std::string>& batch) {
    if (!watcher_) return;
    bool list_governed = !governed_listed_;
    for (const std::string& path : batch) {
      list_governed = list_governed || governed_kind(workspace::relative_path_bytes(root_, path));
    }
    if (list_governed) {
      governed_listed_ = true;
      governed_.clear();
      if (const auto tracked = workspace::git_tracked_files(root_)) {
        for (const std::string& name : *tracked) {
          if (governed_kind(name)) governed_.push_back(name);
        }
      }
    }
    const workspace::TrackedNames& tracked =
        services_.tracked_names.folder() == settings_.root ? services_.tracked_names
                                                           : own_tracked_names();
    std::vector<std::string> files;
    for (const std::string& name : tracked.linked_names()) {
      files.push_back(workspace::join_path(root_, name));
    }
    for (const std::string& name : governed_) files.push_back(workspace::join_path(root_, name));
    watcher_->watch_files(files);
  }

  static bool governed_kind(const std::string& name) {
    switch (govern::classify_path(name).value()) {
      case records::ActionClass::kModifyGithubActions:
      case records::ActionClass::kConnectorConfig:
      case records::ActionClass::kSecretChange:
      case records::ActionClass::kIamChange:
      case records::ActionClass::kDeploy:
        return true;
      default:
        return false;
    }
  }

  const workspace::TrackedNames& own_tracked_names() {
    if (!own_tracked_) own_tracked_.emplace(settings_.root);
    return *own_tracked_;
  }

  // True when the folder's path no longer leads to the folder watched: removed, moved away, or
  // another put in its place. Asked of the watcher rather than told by device and inode, which a
  // folder made after one was removed may have again: the watch of a removed folder is gone.
  bool folder_replaced() {
    const auto added = watcher_->watch_directory(root_);
    return !added || *added;
  }

  // Lets go of the folder watched: its watches, and the changes seen in it but not recorded (a
  // folder put back is rescanned).
  void detach() {
    print_(Stream::kErr,
           "watch: the watched folder " + settings_.root +
               " was removed, moved away or replaced; nothing is recorded until a folder is "
               "there again");
    services_.watch_live = false;
    registration_.reset();
    watcher_.reset();  // its reader ends, and with it every event of the old folder
    channel_.reset();
    pending_.clear();
    waiting_.clear();
    rescan_due_ = false;
    told_waiting_ = false;
    attach_at_ = Clock::now() + kFolderCheckInterval;
  }

  // While no folder is watched: every check interval, watches the one at the path, if any, and
  // looks for what changed in it.
  void wait_for_folder() {
    pollfd stop_fd = {stop_.fd(), POLLIN, 0};
    const int wait_ms = static_cast<int>(until(attach_at_).count());
    if (wait_ms > 0 && ::poll(&stop_fd, 1, wait_ms) != 0) return;  // stopped, or interrupted
    if (Clock::now() < attach_at_) return;
    attach_at_ = Clock::now() + kFolderCheckInterval;
    const std::optional<FileInfo> folder = workspace::stat_path(root_);
    if (!folder || folder->kind != FileKind::kDirectory || !attach()) return;
    services_.watch_live = true;
    print_(Stream::kOut, "Watching local workspace writes in " + settings_.root + " again");
    // What was made before its folders were watched is found by the rescan, what comes after by
    // the events.
    rescan();
    quiet_at_ = Clock::now() + settings_.quiet_period;
  }

  // The names of the folder's files that git shows changed from the last commit or does not
  // track, as the watch would see them (ignored paths and the gateway's own files left out);
  // none when git cannot tell.
  std::optional<std::vector<std::string>> found_changes() const {
    auto listed = workspace::git_changed_files(root_, workspace::ignored_component_patterns());
    if (!listed) return std::nullopt;
    std::vector<std::string> found;
    for (std::string& name : *listed) {
      if (workspace::is_ignored_workspace_path(name)) continue;
      if (own_files_.contains(workspace::join_path(root_, name))) continue;
      found.push_back(std::move(name));
    }
    return found;
  }

  // What the governed files git tracks hold at the start: later changes are compared with it.
  // (Those git does not track show whole in any diff of theirs.) Two git runs and a read of
  // each.
  void see_governed_files() {
    const auto files = workspace::git_tracked_files(root_);
    if (!files) return;
    const std::string head = head_commit(root_);
    for (const std::string& name : *files) {
      if (!is_governed_name(name) || workspace::is_ignored_workspace_path(name)) continue;
      if (auto seen = read_seen(root_, name)) {
        seen->head = head;
        memory_.seen.see(name, std::move(*seen), false);
      }
    }
  }

  // Adds the paths that changed since they were recorded to the pending ones; false when git
  // could not list the changes.
  bool rescan() {
    const auto found = found_changes();
    if (!found) return false;
    for (const std::string& name : memory_.recorded.changed_since_recorded(*found)) {
      pending_.insert(workspace::join_path(root_, name));
    }
    // A governed file changed and committed (or hidden from git) meanwhile is not among git's
    // changes: each is compared with what the watch saw of it.
    for (const std::string& name : memory_.seen.names()) {
      const std::optional<SeenFile> now = read_seen(root_, name);
      const SeenFile* last = memory_.seen.last(name);
      if (now && last && !last->same(*now)) pending_.insert(workspace::join_path(root_, name));
    }
    return true;
  }

  void rescan_after_lost_events() {
    rescan_due_ = false;
    // A folder made while events were lost is watched first, so that what is written in it
    // after the rescan comes as events.
    registration_->register_again();
    if (rescan()) {
      print_(Stream::kErr,
             "watch: events were lost (the kernel's queue overflowed); the folder was rescanned");
    } else {
      print_(Stream::kErr,
             "watch: events were lost (the kernel's queue overflowed); the folder could not be "
             "rescanned: git could not list its changes");
    }
  }

  void take(const WatchEvent& event) {
    if (event.kind == EventKind::kOverflow) {
      // Rescanned once the watcher is quiet, after every event that came before.
      rescan_due_ = true;
      return;
    }
    for (const std::string& path : event.paths) {
      // The folder itself (its events carry the name it was registered by): removed, moved, or
      // its own metadata changed.
      if (path == root_ && folder_replaced()) {
        detach();
        return;
      }
    }
    if (take_git_event(event)) return;
    if (event.kind == EventKind::kAccess || event.kind == EventKind::kOther) return;
    for (const std::string& path : event.paths) {
      // A link, to a folder too, is a changed entry of its own: git records the link itself.
      if (workspace::is_link(path) || !workspace::is_directory(path)) {
        keep(path);
      } else if (event.kind == EventKind::kCreate || event.kind == EventKind::kModify) {
        // A folder made or moved in: its own events come only once it is watched.
        for (const std::string& found : registration_->register_new(path)) keep(found);
      }
    }
  }

  void keep(const std::string& path) {
    const std::string name = workspace::relative_path_bytes(root_, path);
    if (name.empty() || workspace::is_ignored_workspace_path(name)) return;
    if (own_files_.contains(path)) return;
    pending_.insert(path);
  }

  void handle(const std::vector<std::string>& batch) {
    if (folder_replaced()) {
      detach();
      return;
    }
    // Each path's state before the batch reads it: a change after that differs from it.
    std::vector<PathState> states;
    states.reserve(batch.size());
    for (const std::string& path : batch) states.push_back(path_state(path));
    std::vector<std::string> attempt_paths;
    std::optional<WaitingBatch> kept =
        handle_batch(services_, settings_, batch, &attempt_paths, &memory_);
    if (!kept) {
      std::set<std::string> names;
      for (size_t i = 0; i < batch.size(); ++i) {
        std::string name = workspace::relative_path_bytes(root_, batch[i]);
        memory_.recorded.record(name, states[i]);
        names.insert(std::move(name));
      }
      // Other names of a changed file, files of a gone folder: recorded with the batch.
      for (const std::string& name : attempt_paths) {
        if (!names.contains(name)) {
          memory_.recorded.record(name, path_state(workspace::join_path(root_, name)));
        }
      }
      // The gateway decides again: what waits is tried at once, and from the shortest delay.
      retry_at_ = Clock::now();
      retry_delay_.reset();
      told_waiting_ = false;
      return;
    }
    if (!told_waiting_) {
      print_(Stream::kErr, "watch waiting to decide changes: " + kept->reason +
                               "; they are kept and tried again");
      told_waiting_ = true;
    }
    waiting_.insert(kept->paths.begin(), kept->paths.end());
    retry_at_ = Clock::now() + retry_delay_.next();
  }

  service::Services& services_;
  const WatchSettings& settings_;
  const PrintLine& print_;
  StopSignal& stop_;
  // Events carry the absolute form of the folder; relative texts are taken against it.
  const std::string root_;
  const OwnFiles own_files_;

  // While attached (watcher_ set): the folder watched, as it was when attached.
  std::shared_ptr<EventChannel> channel_;
  std::unique_ptr<InotifyWatcher> watcher_;
  std::unique_ptr<FolderRegistration> registration_;  // refers to *watcher_
  Clock::time_point check_at_;   // when to look whether the path still leads to it
  Clock::time_point attach_at_;  // while detached: when to look for a folder at the path

  std::set<std::string, workspace::PathLess> pending_;
  // When pending becomes a batch: a quiet period after the last message.
  Clock::time_point quiet_at_;
  bool rescan_due_ = false;  // events were lost: rescan once the watcher is quiet
  // The paths of batches that could not be decided yet, each once, tried again on a timer as
  // one batch (their files as they are then: the newest change). Bounded by the folder's paths.
  std::set<std::string, workspace::PathLess> waiting_;
  Clock::time_point retry_at_;
  // A batch that could not be decided is tried again on this schedule (1 s doubling to 8 s).
  util::RetryDelay retry_delay_;
  bool told_waiting_ = false;  // said once until a batch is handled to its end again
  // Files watched as themselves (watch_as_files): the governed tracked names, as last listed.
  std::vector<std::string> governed_;
  bool governed_listed_ = false;
  std::optional<workspace::TrackedNames> own_tracked_;  // when the services' are of another folder
  // While attached: git's folder of this worktree (absolute), empty when there is none; HEAD
  // moved since the last look, to be looked at once the watcher is quiet.
  std::string git_dir_;
  bool head_moved_ = false;
  WatchMemory memory_;
};

}  // namespace

void run_watch_loop(service::Services& services, const WatchSettings& settings, StopSignal& stop) {
  WatchLoop(services, settings, stop).run();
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
