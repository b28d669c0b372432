// What only the SQLite backend has: files, WAL, two connections on one file, memory.

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "store/meta_keys.h"
#include "store/schema.h"
#include "store/sqlite_backend.h"
#include "store/store.h"
#include "store/wal_checkpointer.h"
#include "store/write_stop.h"
#include "store_testing.h"
#include "support/disk_fault.h"

namespace quor::store {
namespace {

using testing::TempDir;

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SqliteStoreTest, TheFileIsInWalModeAndEncryptedRowsHoldNoPlaintextOnDisk) {
  TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  {
    auto store = Store::open(path, StoreKeys::development());
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(store->put_envelope(testing::sample_envelope("disk-1")).has_value());
    ASSERT_TRUE(store->put_escrow(testing::sample_escrow("disk-2")).has_value());
    ASSERT_TRUE(
        store->put_json(Table::kDecisions, "disk-3", "PLAINTEXT-MARKER-decision").has_value());
    const std::string bytes = read_file(path) + read_file(path + "-wal");
    EXPECT_EQ(bytes.find("PLAINTEXT-MARKER-disk"), std::string::npos);
    // The control: a plain table's text is on disk as written.
    EXPECT_NE(bytes.find("PLAINTEXT-MARKER-decision"), std::string::npos);
  }
  EXPECT_EQ(read_file(path).substr(18, 2), std::string("\x02\x02", 2)) << "WAL file format";
}

// Commits are not checkpointed by the engine inside the writer's commit any more, so something
// else must keep the log from growing without end, and the copied pages must reach the file.
TEST(SqliteStoreTest, TheWriteAheadLogStaysBoundedAndItsPagesReachTheDatabaseFile) {
  TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  constexpr int kCommits = 1600;
  const std::string value(20000, 'v');  // five pages a commit: 8,000 frames in all
  auto store = Store::open(path, StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  uintmax_t largest_log = 0;
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(store->set_meta("bulk-" + std::to_string(i), value).has_value());
    largest_log = std::max(largest_log, std::filesystem::file_size(path + "-wal"));
  }
  constexpr uintmax_t kFrameBytes = 4096 + 24;
  EXPECT_LE(largest_log, 32 + (WalCheckpointer::kInlineFrames + 16) * kFrameBytes);
  // The log restarted at least once: more frames were written than it ever held.
  EXPECT_LT(largest_log, kCommits * 5 * kFrameBytes);
  EXPECT_GT(std::filesystem::file_size(path), 100u * kFrameBytes) << "nothing was checkpointed";
  auto last = store->get_meta("bulk-" + std::to_string(kCommits - 1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, value);
}

// One burst larger than the limit grows the log past it; once that burst is copied, the log
// starting over is cut back, so a burst (or a disk that filled up once) does not keep its size.
TEST(SqliteStoreTest, TheWriteAheadLogIsCutBackAfterABurst) {
  TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  auto store = Store::open(path, StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  const std::string value(1 << 20, 'b');
  const long rows = SqliteConnection::kLogSizeLimit / (1 << 20) + 4;
  ASSERT_TRUE(store->transaction([&]() -> Result<void> {
    for (long i = 0; i < rows; ++i) {
      if (auto done = store->set_meta("burst-" + std::to_string(i), value); !done) return done;
    }
    return {};
  }));
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), uintmax_t(SqliteConnection::kLogSizeLimit));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(store->set_meta("after", std::to_string(i)));
  EXPECT_LE(std::filesystem::file_size(path + "-wal"), uintmax_t(SqliteConnection::kLogSizeLimit));
  auto last = store->get_meta("burst-" + std::to_string(rows - 1));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(*last, value);
}

TEST(SqliteStoreTest, OpeningAPathInAMissingFolderFailsWithTheEngineText) {
  TempDir dir;
  auto store = Store::open(dir.path() + "/missing/zolt.sqlite", StoreKeys::development());
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().message, "unable to open database file");
  auto nul = Store::open(std::string("a\0b", 3), StoreKeys::development());
  EXPECT_FALSE(nul.has_value());
}

// What the disk refuses (full, read-only, failing, not answering) fails with the engine's text as
// kind storage and marks the store failing, which stops no write: once the disk takes writes
// again, a write probe, which leaves nothing stored, or any commit clears the mark.
TEST(SqliteStoreTest, WhatTheDiskRefusesIsOfKindStorageUntilAWriteCommits) {
  test_support::DiskFault::install();
  TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  auto store = Store::open(path, StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  const auto& stop = store->write_stop();
  const struct {
    const char* name;
    int error;
    const char* text;
  } kCases[] = {
      {"full", ENOSPC, "database or disk is full"},
      {"read-only", EROFS, "disk I/O error"},
      {"failing", EIO, "disk I/O error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    test_support::DiskFault::fail_writes(dir.path(), c.error);
    auto refused = store->transaction([&] { return store->set_meta("k", c.name); });
    test_support::DiskFault::heal();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ErrorCode::kStorage);
    EXPECT_EQ(refused.error().message, c.text);
    ASSERT_TRUE(stop->failing().has_value());
    EXPECT_EQ(stop->failing()->message, c.text);
    EXPECT_FALSE(stop->reason().has_value()) << "no write is stopped";
    auto snapshot = store->begin_read_snapshot();
    ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
    ASSERT_TRUE(snapshot->commit().has_value());
    EXPECT_TRUE(stop->failing().has_value()) << "the end of a read snapshot is no write";

    test_support::DiskFault::fail_writes(dir.path(), c.error);
    auto probe = store->probe_write();
    test_support::DiskFault::heal();
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().code, ErrorCode::kStorage);
    ASSERT_TRUE(stop->failing().has_value());
    ASSERT_TRUE(store->probe_write().has_value());
    EXPECT_FALSE(stop->failing().has_value());
    EXPECT_EQ(store->get_meta("k").value(), std::nullopt);
    EXPECT_EQ(store->get_meta(meta::kWriteProbe).value(), std::nullopt);
  }

  // A read the file system does not answer (a network file system), and one the disk fails
  // (EIO, which the engine reports as a damaged page, but the file's own check does not
  // confirm): another connection's write makes this one read the file again.
  auto other = Store::open(path, StoreKeys::development());
  ASSERT_TRUE(other.has_value()) << other.error();
  for (const int error : {ETIMEDOUT, EIO}) {
    SCOPED_TRACE(error);
    ASSERT_TRUE(other->set_meta("k", "other").has_value());
    test_support::DiskFault::fail_reads(dir.path(), error);
    auto unread = store->get_meta("k");
    test_support::DiskFault::heal();
    ASSERT_FALSE(unread.has_value());
    EXPECT_EQ(unread.error().code, ErrorCode::kStorage);
    EXPECT_EQ(unread.error().message, "disk I/O error");
    ASSERT_TRUE(stop->failing().has_value());
    EXPECT_FALSE(stop->reason().has_value()) << "no write is stopped";
    ASSERT_TRUE(store->transaction([&] { return store->set_meta("k", "again"); }).has_value());
    EXPECT_FALSE(stop->failing().has_value()) << "a commit clears it";
    EXPECT_EQ(other->get_meta("k").value(), "again");
  }
}

TEST(SqliteStoreTest, TwoStoresOnOneFileSeeEachOthersWrites) {
  TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  auto runtime_store = Store::open(path, StoreKeys::development());
  auto worker_store = Store::open(path, StoreKeys::development());
  ASSERT_TRUE(runtime_store.has_value() && worker_store.has_value());
  ASSERT_TRUE(worker_store->set_meta("explanation:a1", "It writes docs.").has_value());
  EXPECT_EQ(runtime_store->get_meta("explanation:a1").value(), "It writes docs.");
  ASSERT_TRUE(runtime_store->put_envelope(testing::sample_envelope("a1")).has_value());
  EXPECT_EQ(worker_store->list_envelopes().value().size(), 1u);
}

TEST(SqliteStoreTest, AnInMemoryStoreStartsEmptyEveryTime) {
  {
    auto first = Store::open_in_memory(StoreKeys::development());
    ASSERT_TRUE(first.has_value()) << first.error();
    ASSERT_TRUE(first->set_meta("k", "v").has_value());
    ASSERT_TRUE(first->put_decision(testing::sample_decision("a1")).has_value());
  }
  auto second = Store::open_in_memory(StoreKeys::development());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->get_meta("k").value(), std::nullopt);
  EXPECT_TRUE(second->list_json(Table::kDecisions).value().empty());
  EXPECT_EQ(second->get_meta("payload_encryption_v1").value(), "complete");
}

TEST(SqliteStoreTest, AWriteTransactionHoldsTheWriteLockUntilItEnds) {
  TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  auto a = Store::open(path, StoreKeys::development());
  auto b = Store::open(path, StoreKeys::development());
  ASSERT_TRUE(a.has_value() && b.has_value());
  auto scope = a->begin_transaction();
  ASSERT_TRUE(scope.has_value()) << scope.error();
  ASSERT_TRUE(a->set_meta("k", "from-a").has_value());
  // WAL: the other connection still reads the committed state meanwhile.
  EXPECT_EQ(b->get_meta("k").value(), std::nullopt);
  ASSERT_TRUE(scope->commit().has_value());
  EXPECT_EQ(b->get_meta("k").value(), "from-a");
}

TEST(SchemaTest, TheStatementTextsHaveTheirShape) {
  EXPECT_TRUE(
      kSchemaBatch.starts_with("\n            CREATE TABLE IF NOT EXISTS schema_migrations (\n"
                               "                version INTEGER PRIMARY KEY,\n"));
  EXPECT_TRUE(kSchemaBatch.ends_with("ON CONFLICT(version) DO NOTHING;\n            "));
  EXPECT_EQ(put_json_sql(Dialect::kSqlite, Table::kEscrow),
            "INSERT OR REPLACE INTO escrow(attempt_id, json) VALUES(?1, ?2)");
  EXPECT_EQ(put_json_sql(Dialect::kPostgres, Table::kProjects),
            "INSERT INTO projects(id, json) VALUES($1, $2)\n                     "
            "ON CONFLICT(id) DO UPDATE SET json = excluded.json");
  EXPECT_EQ(get_json_sql(Dialect::kPostgres, Table::kReceipts),
            "SELECT json FROM receipts WHERE digest = $1");
  EXPECT_EQ(delete_json_sql(Dialect::kSqlite, Table::kEscrow),
            "DELETE FROM escrow WHERE attempt_id = ?1");
  EXPECT_EQ(list_json_sql(Table::kProjects), "SELECT json FROM projects");
  EXPECT_EQ(list_json_sql(Table::kTransitions), "SELECT json FROM transitions ORDER BY seq");
}

}  // namespace
}  // namespace quor::store
