#include "watch/inotify_watcher.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quor::watch {
namespace {

constexpr uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                                IN_ONLYDIR;

// A file watched as itself: its writes and metadata changes, and its end (last name removed).
constexpr uint32_t kFileMask =
    IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW;

EventKind kind_of(uint32_t mask) {
  if (mask & IN_Q_OVERFLOW) return EventKind::kOverflow;
  if (mask & (IN_IGNORED | IN_UNMOUNT)) return EventKind::kOther;
  if (mask & IN_CREATE) return EventKind::kCreate;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return EventKind::kRemove;
  // A write through a shared mapping raises no IN_MODIFY: the close after it is the only sign.
  if (mask & (IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF | IN_CLOSE_WRITE)) {
    return EventKind::kModify;
  }
  return EventKind::kOther;
}

// True when `first`, not followed if it is a link itself, is the directory `other` leads to.
bool same_directory(const std::string& first, const std::string& other) {
  struct stat named {};
  struct stat reached {};
  return ::lstat(first.c_str(), &named) == 0 && S_ISDIR(named.st_mode) &&
         ::stat(other.c_str(), &reached) == 0 && named.st_dev == reached.st_dev &&
         named.st_ino == reached.st_ino;
}

}  // namespace

std::expected<std::unique_ptr<InotifyWatcher>, std::string> InotifyWatcher::create(
    std::shared_ptr<EventChannel> sink, const StopSignal& stop, std::function<void()> before_read) {
  auto released = StopSignal::create();
  if (!released) return std::unexpected("watcher: " + released.error());
  const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string("inotify: ") + std::strerror(errno));
  std::unique_ptr<InotifyWatcher> watcher(
      new InotifyWatcher(fd, std::move(sink), stop, std::move(*released), std::move(before_read)));
  try {
    watcher->reader_ = std::thread([w = watcher.get()] { w->read_loop(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("watcher thread: ") + error.what());
  }
  return watcher;
}

InotifyWatcher::InotifyWatcher(int fd, std::shared_ptr<EventChannel> sink, const StopSignal& stop,
                               StopSignal released, std::function<void()> before_read)
    : fd_(fd),
      sink_(std::move(sink)),
      stop_(stop),
      released_(std::move(released)),
      before_read_(std::move(before_read)) {}

InotifyWatcher::~InotifyWatcher() {
  if (reader_.joinable()) {
    released_.request();
    reader_.join();
  }
  ::close(fd_);
}

std::expected<bool, WatchRefusal> InotifyWatcher::watch_directory(const std::string& path) {
  std::lock_guard lock(mutex_);
  const int wd = ::inotify_add_watch(fd_, path.c_str(), kWatchMask);
  if (wd < 0) {
    const int error = errno;
    const bool limit = error == ENOSPC;
    std::string why = limit ? "the system's limit on inotify watches is reached "
                              "(fs.inotify.max_user_watches)"
                            : std::strerror(error);
    return std::unexpected(WatchRefusal{"cannot watch " + path + ": " + why, limit});
  }
  // The kernel gives the descriptor it already has for a watched directory.
  auto [known, added] = directories_.try_emplace(wd, path);
  if (added) return true;
  if (known->second == path) return false;
  // Another name for a directory that still answers to its first one (a bind mount, a link)
  // leaves the events under the first name: a file has one name. Otherwise the directory moved.
  if (same_directory(known->second, path)) return false;
  known->second = path;
  return true;
}

void InotifyWatcher::watch_files(const std::vector<std::string>& files) {
  std::lock_guard lock(mutex_);
  std::unordered_map<int, std::string> watched;
  for (const std::string& path : files) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    // Added to a mask the descriptor may have already: a folder in its place since the look keeps
    // its own events.
    const int wd = ::inotify_add_watch(fd_, path.c_str(), kFileMask | IN_MASK_ADD);
    if (wd < 0 || directories_.contains(wd)) continue;
    // One file with two names given keeps the first: the batch adds its other names.
    watched.try_emplace(wd, path);
  }
  for (const auto& [wd, path] : files_) {
    if (!watched.contains(wd) && !directories_.contains(wd)) ::inotify_rm_watch(fd_, wd);
  }
  files_ = std::move(watched);
}

void InotifyWatcher::read_loop() {
  // Large enough for many events; aligned for struct inotify_event.
  alignas(inotify_event) char buffer[64 * 1024];
  while (true) {
    pollfd fds[3] = {{fd_, POLLIN, 0}, {stop_.fd(), POLLIN, 0}, {released_.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 3, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      sink_->send(std::string("inotify poll: ") + std::strerror(errno));
      break;
    }
    if (fds[1].revents != 0 || fds[2].revents != 0 || stop_.requested() || released_.requested()) {
      break;
    }
    if (before_read_) before_read_();
    const ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      sink_->send(std::string("inotify read: ") + std::strerror(errno));
      break;
    }
    deliver(buffer, static_cast<size_t>(n));
  }
  sink_->close();
}

void InotifyWatcher::deliver(const char* buffer, size_t size) {
  size_t at = 0;
  while (at + sizeof(inotify_event) <= size) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    at += sizeof(inotify_event) + event->len;
    WatchEvent message;
    message.kind = kind_of(event->mask);
    if (event->wd >= 0) {
      std::lock_guard lock(mutex_);
      const auto found = directories_.find(event->wd);
      if (found != directories_.end()) {
        std::string path = found->second;
        if (event->len > 0) {
          path += '/';
          path += event->name;  // NUL-padded by the kernel
        }
        message.paths.push_back(std::move(path));
        if (event->mask & IN_IGNORED) directories_.erase(found);  // the watch is gone
      } else if (const auto file = files_.find(event->wd); file != files_.end()) {
        message.paths.push_back(file->second);
        if (event->mask & IN_IGNORED) files_.erase(file);
      }
    }
    sink_->send(std::move(message));
  }
}

}  // namespace quor::watch
