#pragma once

#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/error.h"
#include "store/write_stop.h"
#include "util/text_map.h"

struct sqlite3;
struct sqlite3_stmt;

namespace quor::store {

class LogSync;
struct LogSyncCounts;
class WalCheckpointer;

// One SQLite connection. Opened read-write-create with URI file names and without
// the engine's own mutex (SQLITE_OPEN_NOMUTEX: the multi-thread mode, so the connection must
// never be used by two threads at once), with a 5000 ms busy timeout. Parameters are bound as
// ?1, ?2, ... texts. Prepared statements are kept per SQL text for the life of the connection
// (the store uses a small fixed set of texts; preparing anew on every call costs about a tenth
// of a decision's store time); each
// is reset after its use, so no statement holds a read transaction open between operations.
// A file in WAL mode is opened through the log VFS (log_vfs.h) with synchronous=FULL, and is
// checkpointed by a WalCheckpointer rather than inside the writer's commits. Its log gathers
// appends only when the file reports power-safe overwrite (a "psow=0" URI turns that off), and
// is cut back to kLogSizeLimit bytes whenever it starts over after a checkpoint.
// Move-only; the destructor finalizes the statements and closes the connection.
// The error kind of an SQLite result code (primary or extended).
ErrorCode code_of_sqlite(int rc);

class SqliteConnection {
 public:
  static constexpr int kBusyTimeoutMs = 5000;
  static constexpr long kLogSizeLimit = 32L << 20;  // bytes

  // Opens `path` (":memory:" for an in-memory database); with `wal`, through the log VFS, then
  // runs "PRAGMA journal_mode=WAL;" as a batch. On failure nothing stays open. Its checkpointer
  // copies nothing once `stop` is stopped. A statement that finds the file damaged (the
  // engine's SQLITE_CORRUPT or SQLITE_NOTADB, error kind kDamaged) has the file checked
  // (check_file, WriteStop::confirm_damage): when the check confirms it, `stop` is stopped with
  // its error, and nothing is written to the file until a later check finds it whole; else it
  // was a read that failed, and the statement fails as kStorage "disk I/O error".
  static Result<SqliteConnection> open(const std::string& path, bool wal,
                                       std::shared_ptr<WriteStop> stop = nullptr);

  SqliteConnection(SqliteConnection&& other) noexcept;
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  SqliteConnection& operator=(const SqliteConnection&) = delete;
  ~SqliteConnection();

  // A second connection to the file of `path` for reading only ("PRAGMA query_only"): no log
  // VFS, no checkpointer, nothing created. Damage it finds is judged as for open().
  static Result<SqliteConnection> open_reader(const std::string& path,
                                              std::shared_ptr<WriteStop> stop = nullptr);

  // A multi-statement batch without parameters.
  Result<void> execute_batch(std::string_view sql);
  // One statement with text parameters, stepped to its end.
  Result<void> execute(std::string_view sql, std::initializer_list<std::string_view> params);
  // Column 0 of the first row as text, or nothing when there is no row.
  Result<std::optional<std::string>> query_one(std::string_view sql,
                                               std::initializer_list<std::string_view> params);
  // Columns 0 and 1 of every row as texts, in the engine's order.
  Result<std::vector<std::pair<std::string, std::string>>> query_pairs(
      std::string_view sql, std::initializer_list<std::string_view> params = {});
  // Columns 0 and 1 of every row, handed to `visit` in place without a copy, in the engine's
  // order.
  Result<void> query_visit(std::string_view sql, const RowVisitor& visit,
                           std::initializer_list<std::string_view> params = {});
  // Every column of every row, handed to `visit` in place, in the engine's order.
  Result<void> query_columns(std::string_view sql, const ColumnsVisitor& visit,
                             std::initializer_list<std::string_view> params = {});
  // Column 0 of every row as text, in the engine's order.
  Result<std::vector<std::string>> query_all(std::string_view sql,
                                             std::initializer_list<std::string_view> params);
  // "SELECT 1" stepped once, no column read.
  Result<void> ping();
  // PRAGMA data_version: a number that changes when another connection (of any process)
  // committed to the database since this one last looked, and stays when only this one did.
  Result<int64_t> data_version();
  // Nothing when the file system of the database file has at least `bytes` free for this
  // process (statvfs), and the file is at least `bytes` below the process's file-size limit
  // (RLIMIT_FSIZE); kStorage "database or disk is full" when not. Nothing for a database
  // without a file.
  Result<void> check_room(uint64_t bytes) const;
  // Right after a commit: nothing when the write-ahead log, as long as that commit left it, is
  // at least `bytes` below the process's file-size limit (RLIMIT_FSIZE); kStorage "database or
  // disk is full" when not. The next commit appends there unless the log starts over, which a
  // reader or an unfinished checkpoint can put off for any time; and a commit that failed at
  // the limit leaves the file longer than the log, so small commits fit where it failed. Nothing
  // without a limit, or without a checkpointer to tell the log's length.
  Result<void> check_log_room(uint64_t bytes);
  // Whether the database has no file (":memory:", a "mode=memory" URI, a temporary database):
  // then no second connection sees it.
  bool in_memory() const;

  // "BEGIN IMMEDIATE" (takes the write lock now, waiting up to the busy timeout), "COMMIT",
  // "ROLLBACK". rollback() is a no-op when the engine already ended the transaction.
  Result<void> begin();
  Result<void> commit();
  void rollback();
  // When a transaction was begun and the engine itself ended it (a full disk or an I/O error
  // rolls back the whole transaction, not only the failing statement): the error that did.
  std::optional<Error> lost_transaction() const;

  // Columns 0 and 1 of the rows of a query, one row at a time: for tables too large to hold.
  // Must not outlive the connection; one at a time per connection.
  class Scan {
   public:
    Scan(Scan&& other) noexcept;
    Scan& operator=(Scan&&) = delete;
    ~Scan();
    // The next row into `first` and `second`; false after the last.
    Result<bool> next(std::string& first, std::string& second);

   private:
    friend class SqliteConnection;
    Scan(const SqliteConnection* owner, sqlite3_stmt* stmt) : owner_(owner), stmt_(stmt) {}
    const SqliteConnection* owner_;
    sqlite3_stmt* stmt_;
  };
  Result<Scan> scan_pairs(std::string_view sql);
  // "BEGIN" (deferred) and a first read: a read transaction whose snapshot is taken now.
  Result<void> begin_read();
  // A passive checkpoint on this connection: true when every frame of the log is now copied
  // into the database file (also when there is no log).
  bool checkpoint_log();

  // The write-ahead log's own descriptor (null without one), and "COMMIT" leaving the log's
  // commit sync to `sync`: true when the caller now owes sync->sync() before reporting the
  // commit durable.
  std::shared_ptr<const LogSync> log_sync();
  Result<bool> commit_leaving_log_sync(const LogSync& sync);
  // After a failed sync of the log: LogFileAccess::rewrite_unsynced under the write lock, taken
  // and let go here; outside a transaction only. Its failure is of kind kStorage.
  Result<void> rewrite_unsynced_log();
  LogSyncCounts log_sync_counts() const;

 private:
  class Statement;

  explicit SqliteConnection(sqlite3* db);
  void close();
  // The connection's last error, with its kind.
  Error error_text() const;
  // `error` as the caller sees it: one of kind kDamaged that the file's check does not confirm
  // (WriteStop::confirm_damage) is a read that failed, kStorage.
  Error judge_damage(Error error) const;
  // Outside a transaction, after a damage report (flush_cache_): lets go of the cached pages.
  void flush_cache_if_asked();
  // PRAGMA quick_check of the file at `path` on a connection of its own.
  static WriteStop::FileCheck check_file(const std::string& path);
  // The cached statement for `sql` with the parameters bound, reset when the result ends.
  Result<Statement> prepare(std::string_view sql, std::initializer_list<std::string_view> params);

  sqlite3* db_ = nullptr;
  mutable std::optional<Error> last_failure_;  // the connection's last failing call
  bool gather_ = false;     // the log may gather appends (synchronous=FULL, power-safe overwrite)
  bool gathering_ = false;  // the log was told so
  mutable bool flush_cache_ = false;  // a page read bad: empty the cache (flush_cache_if_asked)
  util::TextMap<sqlite3_stmt*> statements_;        // by the statement's text
  std::unique_ptr<WalCheckpointer> checkpointer_;  // stopped before db_ closes
  std::shared_ptr<WriteStop>
      stop_;  // latched by damage; closing checkpoints only while not stopped
};

}  // namespace quor::store
