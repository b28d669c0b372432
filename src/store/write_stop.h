#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "store/error.h"

namespace quor::store {

// A switch that stops every later write of the stores that share it, for good: set when a sync
// of the write-ahead log failed, or when the engine reports the database file damaged. After a
// failed sync the kernel may have dropped pages that were never written, and a later sync that
// succeeds proves nothing about them; every commit after it would build on data that may be
// gone, so nothing is written (nor checkpointed) until the process restarts and the engine
// recovers the log from the disk. A damaged file likewise takes no more writes: they would land
// among pages that no longer read.
// Thread-safe: set from the log syncer's thread while the store is used on another.
class WriteStop {
 public:
  // The first error stays; later ones change nothing.
  void stop(Error error) {
    std::lock_guard lock(mutex_);
    if (error_) return;
    error_ = std::move(error);
    stopped_.store(true, std::memory_order_release);
  }
  // Stops writing when `error` says the database file is damaged; any other error is the
  // caller's alone.
  void stop_if_damaged(const Error& error) {
    if (error.code == ErrorCode::kDamaged) stop(error);
  }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }
  // The error writes are refused with, or nothing while writing goes on.
  std::optional<Error> reason() const {
    if (!stopped()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return error_;
  }

 private:
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::optional<Error> error_;  // guarded by mutex_
};

}  // namespace quor::store
