#pragma once

#include <string>
#include <string_view>

#include "main/config.h"

// One gateway per SQLite database. The store's own log layer sits between SQLite and the file,
// so two gateway processes writing one database would not be safe; the first holds an exclusive
// lock for its whole life and every later one is refused. The lock is an flock(2) on a side file
// beside the database ("<database>-gateway.lock", never removed), not on the database itself, so
// readers of the database (the sqlite3 shell, integrity checks) are never blocked. The kernel
// releases it when the process ends, however it ends, so a crashed gateway leaves no stale lock.
// The side file holds the holder's process id, for the refusal text.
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

  DatabaseLock() = default;  // holds nothing
  DatabaseLock(DatabaseLock&& other) noexcept;
  DatabaseLock& operator=(DatabaseLock&& other) noexcept;
  DatabaseLock(const DatabaseLock&) = delete;
  DatabaseLock& operator=(const DatabaseLock&) = delete;
  ~DatabaseLock();

  bool held() const { return fd_ >= 0; }

 private:
  explicit DatabaseLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether a SQLite database name (a path or a "file:" URI) names a database kept in memory,
// which has no file to share.
bool names_memory_database(std::string_view name);

}  // namespace quor::main
