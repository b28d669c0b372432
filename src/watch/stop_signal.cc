/*
 * Wraps an eventfd as a stop flag: the atomic answers callers that check between steps, and the fd
 * wakes any poll waiting on it.
 */
#include "watch/stop_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace quor::watch {

std::expected<StopSignal, std::string> StopSignal::create() {
  // Non-blocking, so a write to a full counter fails instead of blocking; close-on-exec keeps the
  // fd out of child processes.
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  return StopSignal(fd);
}

StopSignal::StopSignal(StopSignal&& other) noexcept
    : fd_(other.fd_), requested_(other.requested_.load()) {
  // The moved-from object gets -1, so only one destructor closes the fd.
  other.fd_ = -1;
}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::request() {
  // The flag is stored before the write, so a poller woken by the fd already sees requested() as
  // true.
  requested_.store(true);
  const uint64_t one = 1;
  // A full counter already wakes every poll; nothing else can fail here.
  [[maybe_unused]] const ssize_t n = ::write(fd_, &one, sizeof one);
}

}  // namespace quor::watch
