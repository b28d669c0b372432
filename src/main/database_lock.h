#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "main/config.h"
#include "store/postgres_lock.h"

// One gateway per SQLite database. The store's own log layer sits between SQLite and the file,
// so two gateway processes writing one database would not be safe; the first holds an exclusive
// lock for its whole life and every later one is refused. The lock is an flock(2) on a side file
// beside the database ("<database>-gateway.lock", never removed), not on the database itself, so
// readers of the database (the sqlite3 shell, integrity checks) are never blocked. The kernel
// releases it when the process ends, however it ends, so a crashed gateway leaves no stale lock.
// The side file holds the holder's process id, for the refusal text.
// One gateway per PostgreSQL database and schema likewise: there the lock is the server's, an
// advisory lock of a session of its own (store::PostgresLock), which also guards the store's
// writes while the gateway runs.
namespace quor::main {

class DatabaseLock {
 public:
  // The side file of a database file.
  static std::string side_file(std::string_view database_file);

  // Takes the lock for `database_file` (the file itself, not a "file:" URI), creating the side
  // file when needed. Refused: another process holds it ("another quor-gateway ... is already
  // running on the SQLite database ..."), or the side file cannot be created or locked (the
  // system's reason). Both texts name QUOR_GATEWAY_DB.
  static StartupResult<DatabaseLock> acquire(const std::string& database_file);

  // Takes the lock of the database and schema of `url` (DATABASE_URL), waiting a moment for a
  // gateway that just ended. Refused: another gateway holds it ("another quor-gateway ... is
  // already running on the PostgreSQL database ..."), the URL's search path selects no schema
  // ("DATABASE_URL selects no schema: ..."), or the database cannot be reached ("cannot open the
  // PostgreSQL database named by DATABASE_URL: ...", no part of the password in it).
  static StartupResult<DatabaseLock> acquire_postgres(const std::string& url,
                                                      std::chrono::milliseconds timeout);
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

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::unique_ptr<store::PostgresLock> postgres_;
};

// Whether a SQLite database name (a path or a "file:" URI) names a database kept in memory,
// which has no file to share.
bool names_memory_database(std::string_view name);

}  // namespace quor::main
