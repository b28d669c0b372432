#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "store/error.h"
#include "util/log.h"

namespace quor::store {

// A switch that stops every later write of the stores that share it. While the database file is
// damaged (stop, after the file's own check confirmed what the engine reported): writes would
// land among pages that no longer read; a later check that finds the file whole lets writing go
// on (recheck_damage). For a while (hold) when writing is not safe now but may be again: after a
// failed sync of the write-ahead log (the kernel may have dropped pages that were never written,
// and a later sync that succeeds proves nothing about them, so nothing is written, nor
// checkpointed, until everything written since the last good sync was written again and synced:
// Store::rewrite_unsynced_log), or while the lock that keeps other gateways off a PostgreSQL
// database is being taken again.
// Apart from that, it keeps the last refusal of the disk (failing()) until a transaction
// commits, for readiness to report; that stops nothing.
// Thread-safe: set from the log syncer's thread while the store is used on another.
class WriteStop {
 public:
  // How the store checks its own file (PRAGMA quick_check on a connection of its own).
  enum class FileCheck {
    kWhole,
    kDamaged,
    kUnknown,  // the check itself could not read the file (a read error, a busy file)
  };
  // A check runs at most this often; between two, the last verdict stands.
  static constexpr std::chrono::seconds kCheckEvery{5};
  // Set once by the store that opens the file, before its first statement.
  void set_file_check(std::function<FileCheck()> check) {
    std::lock_guard serial(check_mutex_);
    check_ = std::move(check);
  }

  // Stops writing with `error` (the first error stays; later ones change nothing) until
  // recheck_damage() finds the file whole. True when this call stopped writing.
  bool stop(Error error) {
    std::lock_guard lock(mutex_);
    if (error_) return false;
    error_ = std::move(error);
    stopped_.store(true, std::memory_order_release);
    return true;
  }
  // A statement met a page that does not read (`error`, of kind kDamaged). It is damage only
  // when the file's check confirms it: then every write stops (stop), said on the log once, and
  // true. Else a read failed (the disk answered with an error or a short page, which the file
  // does not hold): false, and the caller's failure is a storage fault, not damage. Without a
  // check (a database in memory) the error is damage. Other kinds: false, nothing changes.
  bool confirm_damage(const Error& error) {
    if (error.code != ErrorCode::kDamaged) return false;
    if (damaged()) return true;
    const auto [verdict, ran] = check_file();
    if (verdict != FileCheck::kDamaged) {
      if (ran) {
        util::log_line("store: the database file read as damaged (" + error.message + "), but " +
                       (verdict == FileCheck::kWhole ? "its check finds it whole"
                                                     : "it cannot be checked now") +
                       ": a read error, not damage");
      }
      return false;
    }
    if (stop(error)) {
      util::log_line("the database file is damaged (" + error.message +
                     "); every write is refused until its check (PRAGMA quick_check) passes");
    }
    return true;
  }
  // While writing is stopped for damage: checks the file again (at most every kCheckEvery) and,
  // when it checks whole, lets writing go on. Any thread; the check may take a while on a large
  // file, so no lock of the caller's should be held.
  void recheck_damage() {
    if (!damaged()) return;
    if (check_file().verdict != FileCheck::kWhole) return;
    std::optional<Error> left;
    {
      std::lock_guard lock(mutex_);
      left = std::exchange(error_, std::nullopt);
      stopped_.store(false, std::memory_order_release);
    }
    if (left) {
      util::log_line("store: the database file checks whole again (it had read as damaged: " +
                     left->message + "); writing goes on");
    }
  }
  // Whether writing is stopped for damage.
  bool damaged() const { return stopped_.load(std::memory_order_acquire); }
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
  struct Checked {
    FileCheck verdict;
    bool ran;  // false: the last verdict, from less than kCheckEvery ago
  };
  // The file's check, run now unless one ran less than kCheckEvery ago.
  Checked check_file() {
    std::lock_guard serial(check_mutex_);
    if (!check_) return {FileCheck::kDamaged, false};
    const auto now = std::chrono::steady_clock::now();
    if (checked_ && now - checked_at_ < kCheckEvery) return {verdict_, false};
    verdict_ = check_();
    checked_at_ = std::chrono::steady_clock::now();
    checked_ = true;
    return {verdict_, true};
  }

  std::mutex check_mutex_;            // held for a check: one at a time
  std::function<FileCheck()> check_;  // guarded by check_mutex_, as the three below
  bool checked_ = false;
  std::chrono::steady_clock::time_point checked_at_;
  FileCheck verdict_ = FileCheck::kUnknown;
  std::atomic<bool> stopped_{false};  // error_ is set: stopped for damage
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
