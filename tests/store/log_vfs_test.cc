// The SQLite writer's log VFS: gathered appends, and commit syncs left to the caller.

#include "store/log_vfs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <string>

#include "store/sqlite_backend.h"
#include "store_testing.h"

namespace quor::store {
namespace {

using testing::TempDir;

// A plain connection through the platform's own VFS, as another process would open the file.
class PlainReader {
 public:
  explicit PlainReader(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
  }
  ~PlainReader() { sqlite3_close_v2(db_); }
  std::string one(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  int execute(const std::string& sql) {
    return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr);
  }

 private:
  sqlite3* db_ = nullptr;
};

struct Fixture {
  TempDir dir;
  std::string path = dir.path() + "/log.sqlite";
  SqliteConnection db;

  // `uri_query`, when given, opens the file as a URI with that query ("psow=0").
  explicit Fixture(const std::string& uri_query = "")
      : db(*SqliteConnection::open(uri_query.empty() ? path : "file:" + path + "?" + uri_query,
                                   /*wal=*/true)) {
    EXPECT_TRUE(db.execute_batch("CREATE TABLE t(n INTEGER, v TEXT)"));
  }

  Result<bool> insert(int n, size_t bytes, const LogSync* leave_to) {
    if (auto begun = db.begin(); !begun) return std::unexpected(begun.error());
    const std::string value(bytes, static_cast<char>('a' + n % 26));
    if (auto done = db.execute("INSERT INTO t VALUES(?1, ?2)", {std::to_string(n), value}); !done) {
      return std::unexpected(done.error());
    }
    if (leave_to != nullptr) return db.commit_leaving_log_sync(*leave_to);
    auto committed = db.commit();
    if (!committed) return std::unexpected(committed.error());
    return false;
  }
};

// Appends are gathered and written in pieces the platform takes (it refuses single writes of
// 128 KiB and more); every commit must read back whole, here and from a plain connection.
TEST(LogVfsTest, GatheredAppendsReadBackWholeHereAndFromAnotherConnection) {
  Fixture fx;
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  // Small commits, commits of several hundred KiB, and one transaction past the 4 MiB
  // gathering limit.
  for (int n = 0; n < 40; ++n) {
    ASSERT_TRUE(fx.insert(n, n % 2 == 0 ? 3000 : 300000, sync.get()).has_value());
  }
  ASSERT_TRUE(fx.db.begin());
  for (int n = 40; n < 60; ++n) {
    ASSERT_TRUE(fx.db.execute("INSERT INTO t VALUES(?1, ?2)",
                              {std::to_string(n), std::string(250000, 'z')}));
  }
  ASSERT_TRUE(fx.db.commit());
  ASSERT_TRUE(sync->sync().has_value());

  const std::string expected = std::to_string(20 * 3000 + 20 * 300000 + 20 * 250000);
  EXPECT_EQ(fx.db.query_one("SELECT '' || sum(length(v)) FROM t", {}).value(), expected);
  PlainReader reader(fx.path);
  EXPECT_EQ(reader.one("SELECT sum(length(v)) FROM t"), expected);
  EXPECT_EQ(
      reader.one("SELECT count(*) FROM t WHERE v <> printf('%.*c', length(v), substr(v, 1, 1))"),
      "0")
      << "a row with bytes from another row";
}

TEST(LogVfsTest, OnlyTheAskedCommitSyncIsLeftAndANewLogHeaderIsAlwaysSynced) {
  Fixture fx;
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  const LogSyncCounts start = fx.db.log_sync_counts();

  // Not asked: the engine syncs.
  ASSERT_EQ(fx.insert(1, 100, nullptr), false);
  EXPECT_EQ(fx.db.log_sync_counts().by_engine, start.by_engine + 1);
  EXPECT_EQ(fx.db.log_sync_counts().left, start.left);

  // Asked: the commit sync is left, visible at once, and the caller's sync succeeds.
  ASSERT_EQ(fx.insert(2, 100, sync.get()), true);
  EXPECT_EQ(fx.db.log_sync_counts().by_engine, start.by_engine + 1);
  EXPECT_EQ(fx.db.log_sync_counts().left, start.left + 1);
  PlainReader reader(fx.path);
  EXPECT_EQ(reader.one("SELECT count(*) FROM t"), "2");
  EXPECT_TRUE(sync->sync().has_value());

  // The log emptied by a checkpoint: the next commit writes a new header first, whose sync
  // must reach the disk before any frame after it, so only the commit sync is left.
  ASSERT_EQ(reader.execute("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  ASSERT_EQ(fx.insert(3, 100, sync.get()), true);
  EXPECT_EQ(fx.db.log_sync_counts().by_engine, start.by_engine + 2) << "the header's sync";
  EXPECT_EQ(fx.db.log_sync_counts().writes_before_header_sync, 0);
  EXPECT_EQ(fx.db.log_sync_counts().left, start.left + 2);

  // A descriptor on another database's log is not this log's: nothing is left.
  Fixture other;
  auto foreign = other.db.log_sync();
  ASSERT_NE(foreign, nullptr);
  ASSERT_EQ(fx.insert(4, 100, foreign.get()), false);
  EXPECT_EQ(fx.db.log_sync_counts().by_engine, start.by_engine + 3);
  EXPECT_EQ(fx.db.log_sync_counts().left, start.left + 2);
}

// Without power-safe overwrite the engine pads a commit to a sector boundary, partly after
// its commit sync, and the padding frames are visible to other connections at once. A
// checkpoint run right then must copy what the engine wrote, not stale bytes of an older log.
TEST(LogVfsTest, PaddingAfterTheCommitSyncReachesTheFileAtOnce) {
  Fixture fx("psow=0");
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  // A long log, copied whole, so that the next commit starts the log over inside a file that
  // still holds old bytes (here made plainly different from any page).
  ASSERT_TRUE(fx.insert(0, 200000, nullptr).has_value());
  PlainReader reader(fx.path);
  ASSERT_EQ(reader.execute("PRAGMA wal_checkpoint(RESTART)"), SQLITE_OK);
  {
    std::ofstream log(fx.path + "-wal", std::ios::in | std::ios::out | std::ios::binary);
    log.seekp(0, std::ios::end);
    const auto size = static_cast<size_t>(log.tellp());
    ASSERT_GT(size, 100000u);
    log.seekp(32);
    const std::string old_bytes(size - 32, '\x5a');
    log.write(old_bytes.data(), static_cast<std::streamsize>(old_bytes.size()));
  }

  for (int n = 1; n <= 3; ++n) {
    // Left sync: the writer touches its log no more after the commit.
    ASSERT_TRUE(fx.insert(n, 100, sync.get()).has_value());
    ASSERT_EQ(reader.execute("PRAGMA wal_checkpoint(PASSIVE)"), SQLITE_OK);
    EXPECT_EQ(reader.one("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(reader.one("SELECT v FROM t WHERE n = " + std::to_string(n)),
              std::string(100, static_cast<char>('a' + n)));
  }
  EXPECT_EQ(fx.db.log_sync_counts().gathered, 0) << "appends were gathered without psow";
  ASSERT_TRUE(sync->sync().has_value());
}

TEST(LogVfsTest, MemoryDatabasesHaveNoLogToSync) {
  auto db = SqliteConnection::open(":memory:", /*wal=*/false);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->log_sync(), nullptr);
}

}  // namespace
}  // namespace quor::store
