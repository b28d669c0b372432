#pragma once

#include <atomic>
#include <expected>
#include <string>

// A request to end the watch, seen by the loop between steps and, through an eventfd, by any
// poll() that includes fd(), so a thread blocked in the kernel wakes at once.
namespace quor::watch {

class StopSignal {
 public:
  static std::expected<StopSignal, std::string> create();
  StopSignal(StopSignal&& other) noexcept;
  StopSignal& operator=(StopSignal&&) = delete;
  StopSignal(const StopSignal&) = delete;
  ~StopSignal();

  // Safe from any thread, any number of times.
  void request();
  bool requested() const { return requested_.load(); }
  // Readable once requested.
  int fd() const { return fd_; }

 private:
  explicit StopSignal(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::atomic<bool> requested_{false};
};

}  // namespace quor::watch
