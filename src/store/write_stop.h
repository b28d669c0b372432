#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "store/error.h"
#include "util/log.h"

namespace quor::store {

// A switch that stops every later write of the stores that share it. For good (stop) when the
// engine reports the database file damaged: writes would land among pages that no longer read.
// For a while (hold) when writing is not safe now but may be again: after a failed sync of the
// write-ahead log (the kernel may have dropped pages that were never written, and a later sync
// that succeeds proves nothing about them, so nothing is written, nor checkpointed, until
// everything written since the last good sync was written again and synced:
// Store::rewrite_unsynced_log), or while the lock that keeps other gateways off a PostgreSQL
// database is being taken again.
// Apart from that, it keeps the last refusal of the disk (failing()) until a transaction
// commits, for readiness to report; that stops nothing.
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
  // A failed operation of the store: when the disk refused it (full, read-only, failing:
  // kStorage), the store is failing until a transaction commits again (committed()). Other
  // kinds change nothing here.
  void note_failure(const Error& error) {
    if (error.code != ErrorCode::kStorage) return;
    std::lock_guard lock(mutex_);
    if (!failing_) {
      util::log_line("store: the disk refused the store (" + error.message +
                     "); the gateway reports not ready until a write succeeds");
    }
    failing_ = error;
    has_failing_.store(true, std::memory_order_release);
  }
  // A transaction committed: the disk takes writes again.
  void committed() {
    if (!has_failing_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mutex_);
    if (failing_) util::log_line("store: writes succeed again");
    failing_.reset();
    has_failing_.store(false, std::memory_order_release);
  }
  // The last refusal of the disk since the last commit, or nothing. Writes are not refused
  // for it (the next may succeed); readiness reports it.
  std::optional<Error> failing() const {
    if (!has_failing_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return failing_;
  }
  // Refuses every write with `error` until resume(): writing is not safe now but may be again
  // (a failed log sync until the log was written again; the lock that keeps other gateways off a
  // PostgreSQL database, lost and being taken again). A stop outlasts it.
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
  std::atomic<bool> has_failing_{false};
  mutable std::mutex mutex_;
  std::optional<Error> error_;    // guarded by mutex_
  std::optional<Error> hold_;     // guarded by mutex_
  std::optional<Error> failing_;  // guarded by mutex_
};

}  // namespace quor::store
