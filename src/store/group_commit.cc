/*
 * Runs a group of pieces in one transaction in either backend's form, chosen by begin from the
 * store's dialect. In SQLite each piece is a nested scope committed at end_piece, so its failure
 * is known at once and its ticket is always 0; the group's commit leaves the log's sync to the
 * caller when the store has a log. In PostgreSQL pieces begin unconfirmed and end without waiting
 * for the server; late failures surface through undone_from and piece_failure, and commit can
 * answer kUndone with the transaction still open.
 */
#include "store/group_commit.h"

#include "store/log_vfs.h"

namespace quor::store {

namespace detail {

// Pieces in savepoints; on a file, the commit leaves the log's sync to the caller.
class SqliteGroupTransaction final : public GroupTransaction {
 public:
  // Taken once per group; null when the store has no log.
  SqliteGroupTransaction(Store& store, Store::Transaction scope)
      : GroupTransaction(store, std::move(scope)), sync_(store.log_sync()) {}

  bool reads_ahead() const override { return false; }
  void read_ahead(const Reads&) override {}
  Result<Store::Transaction> begin_piece() override { return store_.begin_transaction(); }
  Result<uint64_t> end_piece(Store::Transaction& scope) override {
    auto released = scope.commit();
    if (!released) return std::unexpected(std::move(released.error()));
    // Ticket 0: the release is already confirmed, so there is nothing to look up later.
    return 0;
  }
  std::optional<uint64_t> undone_from() override { return std::nullopt; }
  std::optional<Error> piece_failure(uint64_t) const override { return std::nullopt; }

  Result<Commit> commit() override {
    // Without a log sync the ordinary commit syncs, so it is durable on return.
    if (!sync_) {
      auto committed = scope_.commit();
      if (!committed) return std::unexpected(std::move(committed.error()));
      return Commit::kDurable;
    }
    auto committed = scope_.commit_leaving_log_sync(*sync_);
    if (!committed) return std::unexpected(std::move(committed.error()));
    // True when the engine's commit sync was left to the caller; false when the commit synced
    // itself.
    return *committed ? Commit::kSyncOwed : Commit::kDurable;
  }
  std::shared_ptr<const LogSync> log_sync() const override { return sync_; }

 private:
  // The log's, when the store has one open: then every commit leaves its sync.
  std::shared_ptr<const LogSync> sync_;
};

// Pieces in scopes whose end is not waited for, with the group's reads kept (Store::keep_reads).
class PostgresGroupTransaction final : public GroupTransaction {
 public:
  PostgresGroupTransaction(Store& store, Store::Transaction scope)
      : GroupTransaction(store, std::move(scope)) {
    // Set before any piece runs, so that rows read ahead or by pieces stay kept for the whole
    // group.
    store_.keep_reads();
  }

  bool reads_ahead() const override { return true; }
  void read_ahead(const Reads& reads) override {
    auto scope = store_.begin_transaction();
    if (!scope) return;
    // Committed only when the prefetch succeeded; otherwise the scope is destroyed and rolls back,
    // leaving the outer transaction usable.
    if (store_.prefetch(reads.meta_keys, reads.lanes)) (void)scope->commit();
  }
  Result<Store::Transaction> begin_piece() override { return store_.begin_unconfirmed(); }
  Result<uint64_t> end_piece(Store::Transaction& scope) override {
    // False: a piece whose writes fail does not stay open; its failure is returned.
    return scope.end(/*stay_open_on_undo=*/false);
  }
  std::optional<uint64_t> undone_from() override { return store_.undone_from(); }
  std::optional<Error> piece_failure(uint64_t ticket) const override {
    return store_.unconfirmed_failure(ticket);
  }

  Result<Commit> commit() override {
    // True so that a late failure keeps the transaction open, which open() then tells apart from a
    // failure that ended it.
    auto committed = scope_.end(/*stay_open_on_undo=*/true);
    if (committed) return Commit::kDurable;
    if (scope_.open()) return Commit::kUndone;
    return std::unexpected(std::move(committed.error()));
  }
};

}  // namespace detail

Result<std::unique_ptr<GroupTransaction>> GroupTransaction::begin(Store& store) {
  auto scope = store.begin_transaction();
  if (!scope) return std::unexpected(std::move(scope.error()));
  // Any dialect other than PostgreSQL gets the SQLite form.
  if (store.dialect() == Dialect::kPostgres) {
    return std::make_unique<detail::PostgresGroupTransaction>(store, std::move(*scope));
  }
  return std::make_unique<detail::SqliteGroupTransaction>(store, std::move(*scope));
}

}  // namespace quor::store
