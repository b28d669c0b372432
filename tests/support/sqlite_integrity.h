#pragma once

#include <sqlite3.h>

#include <string>

namespace quor::test_support {

// The first line of SQLite's integrity check of the database file at `path` ("ok" when sound),
// or "<error>" when it cannot be opened or checked.
inline std::string sqlite_integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out = "<error>";
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  }
  sqlite3_finalize(stmt);
  sqlite3_close_v2(db);
  return out;
}

}  // namespace quor::test_support
