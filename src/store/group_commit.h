#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/error.h"
#include "store/store.h"

namespace quor::store {

class LogSync;

// One transaction in which the group committer (runtime::SharedRuntime) runs many pieces of
// work and commits them once. Each piece runs in a scope of its own, so that a failed piece
// undoes only itself. Each backend runs the group its own way:
// - SQLite: a piece's scope is a savepoint, whose failure is known when it ends. On a file with
//   a write-ahead log, the commit leaves the log's sync to its caller, who goes on with the next
//   group while the disk works.
// - PostgreSQL: the group is pipelined. A piece's scope ends without waiting for the server,
//   and the rows the pieces evaluate from are read once (read_ahead) and kept for the group. A
//   write the server refuses later undoes its piece and everything sent after it (which may rest on
//   what the piece wrote): undone_from() names that piece, and the caller runs the pieces after it
//   again.
// Used by one thread at a time, the store's. It must not outlive the Store, which must not move
// while it is open. Destroyed while open, it rolls back.
class GroupTransaction {
 public:
  // Begins the group's transaction on `store` (the outermost scope), in its backend's form;
  // fails as Store::begin_transaction.
  static Result<std::unique_ptr<GroupTransaction>> begin(Store& store);

  virtual ~GroupTransaction() = default;
  GroupTransaction(const GroupTransaction&) = delete;
  GroupTransaction& operator=(const GroupTransaction&) = delete;

  using Reads = GroupReads;
  // Whether reading the pieces' inputs ahead (read_ahead) spares round trips.
  virtual bool reads_ahead() const = 0;
  // Before the pieces: reads `reads` at once into the rows the transaction keeps, so that the
  // pieces' reads of them ask the server nothing. In a scope of its own: a failed read leaves
  // the transaction usable, and the pieces read for themselves. Nothing where !reads_ahead().
  virtual void read_ahead(const Reads& reads) = 0;

  // The scope of one piece: end it with end_piece(), or let it roll back.
  virtual Result<Store::Transaction> begin_piece() = 0;
  // Ends the scope of a piece. Its ticket for piece_failure() (0 when its end is already
  // confirmed), or the failure of its writes (its scope then undone alone).
  virtual Result<uint64_t> end_piece(Store::Transaction& scope) = 0;
  // Once, after a late failure undid the piece of this ticket and everything after it.
  virtual std::optional<uint64_t> undone_from() = 0;
  // After commit(): the failure that undid the piece of `ticket`; nullopt when none did.
  virtual std::optional<Error> piece_failure(uint64_t ticket) const = 0;

  enum class Commit {
    kDurable,   // committed and durable
    kSyncOwed,  // committed and visible; durable only once log_sync()->sync() has succeeded,
                // and the caller must not report it durable before
    kUndone,    // not committed: a late failure undid a piece and what followed it
                // (undone_from()); the transaction stays open: run those again, commit again
  };
  // Commits the group. A failure ends the transaction (rolled back): none stays open.
  virtual Result<Commit> commit() = 0;
  // The store's log sync, which a kSyncOwed commit owes and whose failure() tells of a failed
  // sync of the engine's own; the same for every group of the store; null without a log.
  virtual std::shared_ptr<const LogSync> log_sync() const { return nullptr; }

  // When the engine itself ended the transaction (a full disk, an I/O error, a broken
  // connection): the error that did (Store::lost_transaction).
  std::optional<Error> lost() const { return store_.lost_transaction(); }
  void rollback() { scope_.rollback(); }

 protected:
  GroupTransaction(Store& store, Store::Transaction scope)
      : store_(store), scope_(std::move(scope)) {}

  Store& store_;
  Store::Transaction scope_;  // the outermost
};

}  // namespace quor::store
