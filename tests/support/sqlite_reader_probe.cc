// Another process on a gateway's SQLite file while the gateway runs, as a person with the
// sqlite3 shell would be: it reads every table through a memory mapping, checks the file and
// copies the log into it (a passive checkpoint), then waits half a second, over and over.
//
// Usage: sqlite_reader_probe DATABASE SECONDS
// Prints "rounds N" and exits 0 when every check said "ok"; prints the first other answer and
// exits 1 otherwise (2 when the file cannot be opened).

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

// The first column of the first row of `sql`, or the engine's error text.
std::string first(sqlite3* db, const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) != SQLITE_OK) return sqlite3_errmsg(db);
  std::string out;
  const int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ROW) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    out = text != nullptr ? text : "";
  } else if (rc != SQLITE_DONE) {
    out = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DATABASE SECONDS\n", argv[0]);
    return 2;
  }
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(argv[1], &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    std::printf("cannot open %s: %s\n", argv[1], sqlite3_errmsg(db));
    return 2;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA mmap_size=268435456", nullptr, nullptr, nullptr);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(std::atoi(argv[2]));
  long rounds = 0;
  while (std::chrono::steady_clock::now() < until) {
    for (const char* table : {"envelopes", "decisions", "receipts", "escrow"}) {
      const std::string sql = std::string("SELECT count(*), sum(length(json)) FROM ") + table;
      (void)first(db, sql.c_str());
    }
    const std::string check = first(db, "PRAGMA quick_check");
    if (check != "ok") {
      std::printf("quick_check after %ld rounds: %s\n", rounds, check.c_str());
      sqlite3_close_v2(db);
      return 1;
    }
    sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    ++rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  std::printf("rounds %ld\n", rounds);
  sqlite3_close_v2(db);
  return 0;
}
