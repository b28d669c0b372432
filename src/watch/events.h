#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

// What the file-change watcher tells the watch thread, and the queue between them.
namespace quor::watch {

enum class EventKind {
  kAny,
  kAccess,  // a read (not watched)
  kCreate,
  kModify,  // data, metadata or name (a move in or out), or a file closed after writing
  kRemove,
  kOverflow,  // the kernel's event queue overflowed: events were lost, of any folder
  kOther,
};

struct WatchEvent {
  EventKind kind = EventKind::kAny;
  std::vector<std::string> paths;  // absolute
};

// An event, or a watcher error as text.
using WatchMessage = std::variant<WatchEvent, std::string>;

// An unbounded first-in first-out queue: the sender never waits for the receiver. Closed by the
// sending side when it ends; the receiver then drains what is left and learns of the close.
class EventChannel {
 public:
  enum class Status { kMessage, kTimeout, kClosed };

  void send(WatchMessage message) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(message));
    }
    ready_.notify_one();
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  // Waits at most `wait` for the next message.
  Status receive(WatchMessage& out, std::chrono::milliseconds wait) {
    std::unique_lock lock(mutex_);
    if (!ready_.wait_for(lock, wait, [&] { return !queue_.empty() || closed_; })) {
      return Status::kTimeout;
    }
    if (queue_.empty()) return Status::kClosed;
    out = std::move(queue_.front());
    queue_.pop_front();
    return Status::kMessage;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<WatchMessage> queue_;  // guarded by mutex_
  bool closed_ = false;             // guarded by mutex_
};

}  // namespace quor::watch
