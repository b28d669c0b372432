#pragma once

// A read snapshot of the gateway's database on a connection of its own
// (SharedRuntime::open_reader), for the readers that read much and must not hold the runtime
// lock meanwhile: the state view and the evidence export.
//
// The snapshot is begun under a brief hold of the runtime lock. The lock makes every group
// commit durable first, and no operation is half-way while it is held (each commits
// atomically), so the snapshot shows a state between operations, as holding the lock
// throughout would. SQLite: a deferred read transaction and its first read; PostgreSQL:
// REPEATABLE READ READ ONLY and its first read (store::Store::begin_read_snapshot). The caller
// reads off the lock, then ends the snapshot before it answers, so however slowly a client
// reads, no snapshot stays open meanwhile (an SQLite log cannot restart from its beginning
// while one is, and PostgreSQL keeps the row versions it may still see).
//
// One thread uses a snapshot and its connection at a time.

#include <functional>
#include <optional>

#include "runtime/shared_runtime.h"
#include "store/store.h"

namespace quor::service {

class ReadSnapshot {
 public:
  struct Options {
    // SQLite: the write-ahead log is copied into the database file first (most of it outside
    // the lock, what was committed meanwhile under it), so the snapshot reads only the file and
    // the writer may restart the log while it is open: the log stays bounded however often a
    // connection reads. Nothing for PostgreSQL.
    bool copy_log_first = false;
    // Begins nothing when a log sync failed, so that what the lock's holder sees may not be
    // durable: that failure is the error.
    bool refuse_if_not_durable = false;
    // Runs under the same hold of the lock once the snapshot has begun: what it reads of the
    // gateway's Runtime is of the snapshot's moment.
    std::function<void(const runtime::Runtime&)> at_moment;
  };

  // Begins a snapshot on `reader`, a connection to `runtime`'s database that outlives the
  // snapshot. Errors: the failed log sync (refuse_if_not_durable), or the store's error when
  // the snapshot cannot begin.
  static store::Result<ReadSnapshot> begin(const runtime::SharedRuntime& runtime,
                                           store::Store& reader, const Options& options);

  ReadSnapshot(ReadSnapshot&&) noexcept = default;
  ReadSnapshot& operator=(ReadSnapshot&&) = delete;
  ~ReadSnapshot() { end(); }

  // Ends the snapshot (nothing was written in it: nothing is kept); a cursor read in it must be
  // gone by then. Ending an ended snapshot does nothing.
  void end();

 private:
  explicit ReadSnapshot(store::Store::Transaction transaction)
      : transaction_(std::move(transaction)) {}

  std::optional<store::Store::Transaction> transaction_;
};

}  // namespace quor::service
