#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "store/error.h"
#include "util/log.h"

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
  // The first error stays; later ones change nothing. True when this call stopped writing.
  bool stop(Error error) {
    std::lock_guard lock(mutex_);
    if (error_) return false;
    error_ = std::move(error);
    stopped_.store(true, std::memory_order_release);
    return true;
  }
  // Stops writing when `error` says the database file is damaged, and says so on the log once;
  // any other error is the caller's alone.
  void stop_if_damaged(const Error& error) {
    if (error.code != ErrorCode::kDamaged || !stop(error)) return;
    util::log_line("the database file is damaged (" + error.message +
                   "); every write is refused until the gateway restarts");
  }
  // Refuses every write with `error` until resume(): writing is not safe now but may be again
  // (the lock that keeps other gateways off a PostgreSQL database was lost and is being taken
  // again). A stop outlasts it.
  void hold(Error error) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(error);
    held_.store(true, std::memory_order_release);
  }
  void resume() {
    std::lock_guard lock(mutex_);
    hold_.reset();
    held_.store(false, std::memory_order_release);
  }
  // A guard keeps the lock of these writes (store::PostgresLock::guard) and takes it again when
  // it is doubted.
  void set_lock_guarded() { lock_guarded_.store(true, std::memory_order_release); }
  // Another gateway wrote to the database under this one (the receipt chain's head moved): the
  // lock that keeps others off is not this gateway's, whatever its session says. With a guard,
  // every write is held with `error` until the guard has taken the lock again (and this
  // gateway reads the chain's head anew); without one, nothing changes (a store with no lock to
  // take: the next transaction reads the head anew).
  void doubt_lock(Error error) {
    if (!lock_guarded_.load(std::memory_order_acquire)) return;
    hold(std::move(error));
    lock_doubted_.store(true, std::memory_order_release);
  }
  // For the guard: whether the lock was doubted since the last call.
  bool take_lock_doubt() { return lock_doubted_.exchange(false, std::memory_order_acq_rel); }
  bool stopped() const {
    return stopped_.load(std::memory_order_acquire) || held_.load(std::memory_order_acquire);
  }
  // The error writes are refused with (the stop's before a hold's), or nothing while writing
  // goes on.
  std::optional<Error> reason() const {
    if (!stopped()) return std::nullopt;
    std::lock_guard lock(mutex_);
    return error_ ? error_ : hold_;
  }

 private:
  std::atomic<bool> stopped_{false};
  std::atomic<bool> held_{false};
  std::atomic<bool> lock_guarded_{false};
  std::atomic<bool> lock_doubted_{false};
  mutable std::mutex mutex_;
  std::optional<Error> error_;  // guarded by mutex_
  std::optional<Error> hold_;   // guarded by mutex_
};

}  // namespace quor::store
