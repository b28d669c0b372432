#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "main/config.h"
#include "store/postgres_lock.h"

// One gateway per SQLite database. The store's own log layer sits between SQLite and the file,
// so two gateway processes writing one database would not be safe; the first holds exclusive
// locks for its whole life and every later one is refused, whatever name it reaches the file by
// (a hard link, a symbolic link, a relative or absolute path, a folder reached through a link).
// Two flock(2) locks, never fcntl(2) ones, which SQLite uses on the same files:
// - on the database file itself, through a descriptor of its own: this one follows the file, not
//   the name. flock locks belong to the open file description, so they neither meet SQLite's
//   fcntl locks (readers of the database, the sqlite3 shell, are never blocked) nor end when
//   SQLite closes a descriptor of its own. The descriptor is closed only after the store has
//   closed: closing any descriptor of the file would drop the fcntl locks of the process's
//   connections.
// - on a side file beside the name given ("<database>-gateway.lock", never removed), which holds
//   the holder's process id for the refusal text, and keeps out a gateway of an earlier release
//   that locks only the side file.
// The kernel releases both when the process ends, however it ends, so a crashed gateway leaves no
// stale lock. A refused gateway writes nothing and changes nothing that the holder holds.
// One gateway per PostgreSQL database and schema likewise: there the lock is the server's, an
// advisory lock of a session of its own (store::PostgresLock), which also guards the store's
// writes while the gateway runs.
namespace quor::main {

class DatabaseLock {
 public:
  // The side file of a database file.
  static std::string side_file(std::string_view database_file);

  // Takes the locks for `database_file` (the file itself, not a "file:" URI), creating the side
  // file and an empty database file when needed, so that a new database is locked before any
  // other gateway could open it. Refused: another process holds either lock ("another
  // quor-gateway ... is already running on the SQLite database ..."), or a file cannot be
  // created, opened or locked (the system's reason). Every text names QUOR_GATEWAY_DB.
  static StartupResult<DatabaseLock> acquire(const std::string& database_file);

  // Takes the lock of the database and schema of `url` (DATABASE_URL), waiting a moment for a
  // gateway that just ended, and ending the sessions of one of this machine that crashed
  // (store::PostgresLock::acquire). Refused: another gateway holds it ("another quor-gateway ...
  // is already running on the PostgreSQL database ...", and how to end its sessions by hand
  // should it no longer run), the URL's search path selects no schema
  // ("DATABASE_URL selects no schema: ..."), or the database cannot be reached ("cannot open the
  // PostgreSQL database named by DATABASE_URL: ...", no part of the password in it).
  // `default_options`: PGOPTIONS (store::PostgresConnection::connect).
  static StartupResult<DatabaseLock> acquire_postgres(const std::string& url,
                                                      std::chrono::milliseconds timeout,
                                                      std::string_view default_options);
  static constexpr std::chrono::milliseconds kPostgresGrace{3000};

  // PostgreSQL: from now on, a lost lock holds every write of `stop` until it is taken again.
  // Nothing for SQLite, whose lock cannot be lost.
  void guard_writes(std::shared_ptr<store::WriteStop> stop);

  DatabaseLock() = default;  // holds nothing
  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  ~DatabaseLock();

  bool held() const { return fd_ >= 0 || postgres_ != nullptr; }
  // SQLite: how many names (hard links) the database file had when it was locked; 0 otherwise.
  unsigned long names() const { return names_; }

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  void close_files();
  int fd_ = -1;       // the side file
  int file_fd_ = -1;  // the database file
  unsigned long names_ = 0;
  std::unique_ptr<store::PostgresLock> postgres_;
};

// Whether a SQLite database name (a path or a "file:" URI) names a database kept in memory,
// which has no file to share.
bool names_memory_database(std::string_view name);

}  // namespace quor::main
