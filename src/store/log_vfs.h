#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace quor::store {

// A VFS over the platform's default one that changes three things for write-ahead log files, one
// for the locks of the log's shared index, and nothing else:
//
// - Appends to the log are gathered in memory and written with one call when the engine syncs,
//   reads, sizes, truncates or closes the log, or writes elsewhere in it. That is sound only
//   while nothing the engine writes after its commit sync is visible to other connections, so
//   a connection gathers only when asked (LogFileAccess::gather_appends) and asks only when it
//   runs at synchronous=FULL (every commit syncs, and the engine publishes a commit's frames to
//   other connections only after that sync) on a file with power-safe overwrite. Without it the
//   engine pads a commit to a sector boundary after its sync, and the padding frames are visible
//   to the checkpointer at once; so then every append is written through.
// - A connection may ask for its next commit sync to be left to the caller (see
//   Store::Transaction::commit_leaving_log_sync): the engine's sync then returns at once and the
//   caller syncs the log through a LogSync, from any thread, before it reports the commit durable.
//   Only the sync that ends a commit's frames is ever left; the sync of a new log header (after the
//   log restarts, it must reach the disk before any frame that follows it) and every sync made
//   while checkpointing stay the engine's own.
// - Everything written to the log is also kept in memory until a sync covers it, so that after a
//   failed sync it can be written again (LogFileAccess::rewrite_unsynced); until then every sync
//   of the log, the engine's included, fails with that failure.
// - A writer restarts the log from its beginning only while it holds the checkpoint lock, so no
//   checkpoint of any connection or process runs across a restart. The engine does not exclude
//   the two itself (its log-restart race, up to SQLite 3.51.2): a checkpoint that has read the
//   log's index header when another connection restarts the log records frames of the new log
//   as copied when they are not, and their pages never reach the database file. A restart
//   attempt that meets a running checkpoint is answered busy, and the engine appends to the log
//   instead; a later commit restarts it.
inline constexpr const char* kLogVfsName = "quor-log";

// Registers the VFS once; false when the platform has no default VFS to wrap.
bool register_log_vfs();

// What was written to a log since its last good sync (log_vfs.cc).
class UnsyncedWrites;

// A descriptor of its own on a connection's write-ahead log. sync() may run on any thread,
// also while the connection writes to the log.
class LogSync {
 public:
  ~LogSync();
  LogSync(const LogSync&) = delete;
  LogSync& operator=(const LogSync&) = delete;

  // fdatasync of the log: everything written to it so far is on the disk when this succeeds.
  // After a sync of the log failed (this one, another LogSync's or the engine's), every sync
  // fails with that failure's text until what it covered was written again
  // (LogFileAccess::rewrite_unsynced): a later sync that succeeds proves nothing about it.
  // The syncs of all LogSyncs of one log run one at a time (each marks, syncs and records its
  // outcome before the next begins): the kernel reports a failed write-back once to the file
  // description they share, so of two that overlapped one could be told of the failure and the
  // other succeed. One with nothing written since the last good sync succeeds at once.
  std::expected<void, std::string> sync() const;
  // The failure of a sync of the log that no rewrite has repaired yet; nothing while none.
  std::optional<std::string> failure() const;

 private:
  friend class LogFileAccess;
  LogSync(int fd, dev_t dev, ino_t ino, std::shared_ptr<UnsyncedWrites> unsynced);
  int fd_;
  dev_t dev_;
  ino_t ino_;
  std::shared_ptr<UnsyncedWrites> unsynced_;
};

// How a connection's log was synced so far: by the engine, and left to a caller; and how many
// writes followed a new log header before its sync (which must stay zero).
struct LogSyncCounts {
  long by_engine = 0;
  long left = 0;
  long writes_before_header_sync = 0;
  long gathered = 0;           // appends kept in memory rather than written through
  long restarts_deferred = 0;  // log restarts put off while a checkpoint ran
  long rewrites = 0;           // times the unsynced writes were written again and synced
  long syncs_waited = 0;       // LogSync syncs that waited for another one to end
  // The writes kept until a sync covers them: their bytes, and the memory their buffers hold
  // (at most twice their bytes and one gathering's room).
  size_t unsynced_bytes = 0;
  size_t unsynced_room = 0;
};

// What a connection opened with kLogVfsName can do with its log file.
class LogFileAccess {
 public:
  // A LogSync for the log of `db`'s main database; null when the log is not open or was not
  // opened through this VFS.
  static std::shared_ptr<const LogSync> log_sync(sqlite3* db);
  // Leaves the next commit sync of `db`'s log to the caller, when `sync` is a descriptor on
  // that same log; false (nothing changed) otherwise.
  static bool leave_next_sync(sqlite3* db, const LogSync& sync);
  // Whether a commit sync was left since leave_next_sync, and clears the request.
  static bool take_left_sync(sqlite3* db);
  // Gathers the appends to `db`'s log from now on (or writes them through); false when the log
  // is not open through this VFS. See the VFS's description for when gathering is sound.
  static bool gather_appends(sqlite3* db, bool gather);
  // After a failed sync of `db`'s log: writes everything written to the log since its last good
  // sync again, in the order it was written, and syncs the log, so that the log on the disk is
  // what the engine believes it is. Once this succeeds, later syncs prove again what they
  // cover. The caller holds the database's write lock (no other connection writes the log
  // meanwhile) and has no transaction of `db` writing. Fails with the first failure's text,
  // also when more was written since the last good sync than is kept (64 MiB): then it never
  // succeeds, and only a restart, which recovers the log from what the disk holds, goes on.
  static std::expected<void, std::string> rewrite_unsynced(sqlite3* db);
  // Whether `db`'s main database file reports power-safe overwrite.
  static bool powersafe_overwrite(sqlite3* db);
  // Zero when the log is not open through this VFS.
  static LogSyncCounts counts(sqlite3* db);
};

}  // namespace quor::store
