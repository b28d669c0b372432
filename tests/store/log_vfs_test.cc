// The SQLite writer's log VFS: gathered appends, and commit syncs left to the caller.

#include "store/log_vfs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "store/sqlite_backend.h"
#include "store/write_stop.h"
#include "store_testing.h"
#include "support/sync_fault.h"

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

  // `uri_query`, when given, opens the file as a URI with that query ("psow=0"). A file that
  // does not open ends the test with an exception (value()), never read.
  // `stop`, when given, is the connection's WriteStop: its checkpointer copies nothing while
  // that is stopped.
  explicit Fixture(const std::string& uri_query = "", std::shared_ptr<WriteStop> stop = nullptr)
      : db(SqliteConnection::open(uri_query.empty() ? path : "file:" + path + "?" + uri_query,
                                  /*wal=*/true, std::move(stop))
               .value()) {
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

// A row larger than the page cache spills its pages to the log before the commit; rewritten in
// the same transaction, those pages are written again in place, and the commit reads back every
// frame from the first of them to make their checksums again, writing each one's header: its
// appends are cut short at every frame. Each piece is kept until the sync and must not hold the
// room of the largest gathering (they held gigabytes).
TEST(LogVfsTest, AppendsCutShortDoNotEachHoldAGatheringsRoomUntilTheSync) {
  Fixture fx;
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  constexpr size_t kRow = 3 << 20;
  for (int n = 0; n < 2; ++n) {
    ASSERT_TRUE(fx.db.begin().has_value());
    ASSERT_TRUE(fx.db.execute("INSERT INTO t VALUES(?1, ?2)", {"1", std::string(kRow, 'r')}));
    ASSERT_TRUE(fx.db.execute_batch("UPDATE t SET n = 2 WHERE n = 1"));
    ASSERT_EQ(fx.db.commit_leaving_log_sync(*sync), true);
    const LogSyncCounts kept = fx.db.log_sync_counts();
    EXPECT_GE(kept.unsynced_bytes, kRow) << "commit " << n << ": kept until the sync";
    // Twice their bytes, and the room of one gathering (4 MiB and a page at most).
    EXPECT_LE(kept.unsynced_room, 2 * kept.unsynced_bytes + (size_t{4} << 20) + (64 << 10))
        << "commit " << n;
    ASSERT_TRUE(sync->sync().has_value());
    EXPECT_EQ(fx.db.log_sync_counts().unsynced_room, 0u) << "the sync lets them go";
  }
  EXPECT_EQ(fx.db.query_one("SELECT '' || sum(length(v)) FROM t", {}).value(),
            std::to_string(2 * kRow));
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

// How many frames of the log at `path` the shared index publishes (its header's frame count),
// read through a descriptor of our own.
uint32_t published_frames(const std::string& path) {
  const int fd = ::open((path + "-shm").c_str(), O_RDONLY | O_CLOEXEC);
  uint32_t frames = 0;
  if (fd >= 0 && ::pread(fd, &frames, sizeof frames, 16) != sizeof frames) frames = 0;
  if (fd >= 0) ::close(fd);
  return frames;
}

// How many frames at the start of the log at `path` read back whole through a descriptor of our
// own: the salts of the header and a checksum chain unbroken from the header on.
uint32_t readable_frames(const std::string& path) {
  const int fd = ::open((path + "-wal").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  auto be32 = [](const unsigned char* p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
  };
  unsigned char header[32];
  uint32_t frames = 0;
  if (::pread(fd, header, sizeof header, 0) == sizeof header) {
    const bool big_endian = (be32(header) & 1) != 0;
    const uint32_t page_size = be32(header + 8);
    uint32_t s0 = 0;
    uint32_t s1 = 0;
    auto sum = [&](const unsigned char* data, size_t size) {
      for (size_t i = 0; i < size; i += 8) {
        uint32_t a;
        uint32_t b;
        if (big_endian) {
          a = be32(data + i);
          b = be32(data + i + 4);
        } else {
          std::memcpy(&a, data + i, 4);
          std::memcpy(&b, data + i + 4, 4);
        }
        s0 += a + s1;
        s1 += b + s0;
      }
    };
    sum(header, 24);
    std::vector<unsigned char> frame(24 + page_size);
    for (off_t at = 32;; at += static_cast<off_t>(frame.size())) {
      if (::pread(fd, frame.data(), frame.size(), at) != static_cast<ssize_t>(frame.size())) break;
      if (std::memcmp(frame.data() + 8, header + 16, 8) != 0) break;
      sum(frame.data(), 8);
      sum(frame.data() + 24, page_size);
      if (be32(frame.data() + 16) != s0 || be32(frame.data() + 20) != s1) break;
      ++frames;
    }
  }
  ::close(fd);
  return frames;
}

// Whatever the writer gathers, every frame the shared index shows other connections is already
// in the file for any descriptor to read, whether the commit sync is the engine's or left.
TEST(LogVfsTest, EveryFrameTheIndexPublishesReadsBackThroughAnotherDescriptor) {
  Fixture fx;
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  for (int n = 0; n < 60; ++n) {
    const size_t bytes = n % 3 == 0 ? 150000 : 700;
    ASSERT_TRUE(fx.insert(n, bytes, n % 2 == 0 ? sync.get() : nullptr).has_value());
    const uint32_t published = published_frames(fx.path);
    ASSERT_GT(published, 0u);
    EXPECT_GE(readable_frames(fx.path), published) << "after commit " << n;
  }
  EXPECT_GT(fx.db.log_sync_counts().gathered, 0) << "nothing was gathered";
  ASSERT_TRUE(sync->sync().has_value());
}

// A checkpoint that has read the log's index header, held right there (its connection's
// unfetch, which the engine calls between reading the header and reading how much of the log
// is copied, is made to wait).
class HeldCheckpoint {
 public:
  explicit HeldCheckpoint(const std::string& path) {
    sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr);
    sqlite3_exec(db_, "PRAGMA mmap_size=1048576; SELECT count(*) FROM t1", nullptr, nullptr,
                 nullptr);
    sqlite3_file* file = nullptr;
    sqlite3_file_control(db_, "main", SQLITE_FCNTL_FILE_POINTER, &file);
    file_ = file;
    real_ = file_->pMethods;
    methods_ = *real_;
    methods_.xUnfetch = &HeldCheckpoint::unfetch;
    file_->pMethods = &methods_;
    current_ = this;
  }
  ~HeldCheckpoint() {
    if (thread_.joinable()) thread_.join();
    file_->pMethods = real_;
    current_ = nullptr;
    sqlite3_close_v2(db_);
  }
  // Starts a passive checkpoint on a thread of its own; true once it is held, false when it
  // ended without reading a changed header (nothing was committed since this connection read).
  bool start() {
    thread_ = std::thread([this] {
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      std::lock_guard lock(mutex_);
      ended_ = true;
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return held_ || ended_; });
    return held_;
  }
  void finish() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }

 private:
  static int unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    HeldCheckpoint* self = current_;
    if (offset == 0 && page == nullptr) {
      std::unique_lock lock(self->mutex_);
      self->held_ = true;
      self->changed_.notify_all();
      self->changed_.wait(lock, [self] { return self->released_; });
    }
    return self->real_->xUnfetch(file, offset, page);
  }

  static inline HeldCheckpoint* current_ = nullptr;
  sqlite3* db_ = nullptr;
  sqlite3_file* file_ = nullptr;
  const sqlite3_io_methods* real_ = nullptr;
  sqlite3_io_methods methods_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool ended_ = false;
  bool released_ = false;
  std::thread thread_;
};

int exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

// The engine's log-restart race: a checkpoint that read the index header of a wholly copied
// log while a writer restarts the log records the new log's frames as copied, and pages they
// hold never reach the database file. The writer must not restart the log while any checkpoint
// runs; it appends instead.
TEST(LogVfsTest, TheLogDoesNotRestartUnderACheckpointThatHasReadItsHeader) {
  ASSERT_TRUE(register_log_vfs());
  TempDir dir;
  const std::string path = dir.path() + "/restart.sqlite";
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &writer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            kLogVfsName),
            SQLITE_OK);
  ASSERT_EQ(exec(writer,
                 "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                 "CREATE TABLE t1(a INTEGER PRIMARY KEY, b);"
                 "WITH s(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM s WHERE i<20)"
                 "  INSERT INTO t1 SELECT NULL, randomblob(600) FROM s;"
                 "CREATE INDEX i1 ON t1(b);"
                 "PRAGMA wal_checkpoint;"),
            SQLITE_OK);
  {
    HeldCheckpoint held(path);
    ASSERT_EQ(exec(writer, "UPDATE t1 SET b=randomblob(600)"), SQLITE_OK);
    // The log copied whole: the writer's next commit would start it over.
    ASSERT_EQ(exec(writer, "PRAGMA wal_checkpoint"), SQLITE_OK);
    ASSERT_TRUE(held.start());
    ASSERT_EQ(exec(writer, "UPDATE t1 SET b=randomblob(600) WHERE a<5"), SQLITE_OK);
    EXPECT_EQ(LogFileAccess::counts(writer).restarts_deferred, 1);
    held.finish();
  }
  ASSERT_EQ(exec(writer, "UPDATE t1 SET b=randomblob(600); PRAGMA wal_checkpoint;"), SQLITE_OK);
  // Once nothing checkpoints, the log starts over as before.
  ASSERT_EQ(exec(writer, "UPDATE t1 SET b=randomblob(600) WHERE a<3"), SQLITE_OK);
  EXPECT_EQ(LogFileAccess::counts(writer).restarts_deferred, 1);
  sqlite3_close_v2(writer);

  PlainReader reader(path);
  EXPECT_EQ(reader.execute("PRAGMA wal_checkpoint(TRUNCATE)"), SQLITE_OK);
  EXPECT_EQ(reader.one("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(reader.one("SELECT count(*) FROM t1 WHERE length(b) = 600"), "20");
}

// The size of the file at `path`.
off_t file_size(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// What a failed write-back can leave on the disk: the bytes of the file at `path` from `from`
// on lost (here: zeros, through a descriptor of our own).
void lose_tail(const std::string& path, off_t from) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string zeros(static_cast<size_t>(file_size(path) - from), '\0');
  EXPECT_EQ(::pwrite(fd, zeros.data(), zeros.size(), from), static_cast<ssize_t>(zeros.size()));
  ::close(fd);
}

// The rows of table t (n in order) in a copy of the database and its log at `path`, as a crash
// would leave the files; the copy's integrity is checked first.
std::string rows_after_a_crash(const std::string& path) {
  TempDir copy;
  for (const char* suffix : {"", "-wal"}) {
    std::filesystem::copy_file(path + suffix, copy.path() + "/log.sqlite" + suffix);
  }
  PlainReader recovered(copy.path() + "/log.sqlite");
  EXPECT_EQ(recovered.one("PRAGMA integrity_check"), "ok");
  return recovered.one("SELECT group_concat(n) FROM t");
}

// After a failed sync the log's writes since its last good sync are kept, whatever later syncs
// say, and written again: the log on the disk then holds every commit the engine has shown.
TEST(LogVfsTest, AfterAFailedSyncTheUnsyncedWritesAreWrittenAgain) {
  Fixture fx;
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  ASSERT_EQ(fx.insert(1, 3000, sync.get()), true);
  ASSERT_TRUE(sync->sync().has_value());
  const off_t good = file_size(fx.path + "-wal");
  const uint32_t good_frames = readable_frames(fx.path);
  ASSERT_EQ(fx.insert(2, 5000, sync.get()), true);
  ASSERT_EQ(fx.insert(3, 5000, sync.get()), true);
  const uint32_t all_frames = readable_frames(fx.path);
  ASSERT_GT(all_frames, good_frames);

  test_support::fail_log_syncs(EIO);
  auto failed = sync->sync();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "write-ahead log sync failed: Input/output error");
  lose_tail(fx.path + "-wal", good);
  EXPECT_EQ(readable_frames(fx.path), good_frames);
  // A sync that succeeds now proves nothing about what was lost: it reports the failure, and
  // lets go of nothing.
  test_support::fail_log_syncs(0);
  auto after = sync->sync();
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error(), failed.error());
  EXPECT_EQ(readable_frames(fx.path), good_frames);
  // Writing again counts only with a sync that succeeds.
  test_support::fail_log_syncs(EIO);
  auto refused = fx.db.rewrite_unsynced_log();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kStorage);
  EXPECT_EQ(fx.db.log_sync_counts().rewrites, 0);

  test_support::fail_log_syncs(0);
  lose_tail(fx.path + "-wal", good);
  auto rewritten = fx.db.rewrite_unsynced_log();
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  EXPECT_EQ(readable_frames(fx.path), all_frames);
  EXPECT_EQ(fx.db.log_sync_counts().rewrites, 1);

  // The files as a crash would leave them: the log is recovered from what the disk holds.
  EXPECT_EQ(rows_after_a_crash(fx.path), "1,2,3");

  // Afterwards a good sync lets go of what it covers again, and a later failure is repaired.
  ASSERT_EQ(fx.insert(4, 100, sync.get()), true);
  ASSERT_TRUE(sync->sync().has_value());
  ASSERT_EQ(fx.insert(5, 100, sync.get()), true);
  test_support::fail_log_syncs(EIO);
  EXPECT_FALSE(sync->sync().has_value());
  test_support::fail_log_syncs(0);
  EXPECT_TRUE(fx.db.rewrite_unsynced_log().has_value());
  EXPECT_EQ(fx.db.query_one("SELECT group_concat(n) FROM t", {}).value(), "1,2,3,4,5");
}

// A commit the engine syncs itself (one that wrote a new log header, or that left nothing) is
// built on what a failed sync may have lost: it fails too, until the log was written again.
TEST(LogVfsTest, AfterAFailedSyncTheEnginesOwnSyncFailsToo) {
  Fixture fx;
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  ASSERT_EQ(fx.insert(1, 3000, sync.get()), true);
  test_support::fail_log_syncs(EIO);
  ASSERT_FALSE(sync->sync().has_value());
  test_support::fail_log_syncs(0);
  ASSERT_EQ(sync->failure(), "write-ahead log sync failed: Input/output error");

  auto refused = fx.insert(2, 100, nullptr);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, ErrorCode::kStorage);
  ASSERT_TRUE(fx.db.rewrite_unsynced_log().has_value());
  EXPECT_EQ(sync->failure(), std::nullopt);
  ASSERT_EQ(fx.insert(3, 100, nullptr), false);
  EXPECT_EQ(fx.db.query_one("SELECT group_concat(n) FROM t", {}).value(), "1,3");
}

// Two syncs of one log overlap, and the kernel reports the failed write-back of commit C1's pages
// to one of them only (once to the file description they share): the first, which loses C1's
// pages, fails, and the second, begun meanwhile, is told success. Neither may let go of C1's
// writes nor report C1 durable: every commit a sync reported durable is on the disk after the
// log was written again, and so is C1.
TEST(LogVfsTest, ASyncOverlappingAFailedOneLosesNoCommit) {
  Fixture fx;
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  ASSERT_EQ(fx.insert(0, 3000, sync.get()), true);
  ASSERT_TRUE(sync->sync().has_value());
  const off_t good = file_size(fx.path + "-wal");
  ASSERT_EQ(fx.insert(1, 5000, sync.get()), true);  // C1, its sync left to the two below
  const uint32_t all_frames = readable_frames(fx.path);

  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool failing = false;      // the first sync is in its fdatasync
  bool second_done = false;  // the second sync has returned
  test_support::replace_log_syncs([&](int fd) {
    {
      std::lock_guard lock(mutex);
      if (calls++ > 0) return test_support::system_fdatasync(fd);
      failing = true;
    }
    changed.notify_all();
    lose_tail(fx.path + "-wal", good);  // C1's pages never reached the disk
    // Ends once the second sync has returned, or waits for this one to end; its counter is
    // looked at again each millisecond (no bound on how long that takes).
    std::unique_lock lock(mutex);
    while (!second_done && fx.db.log_sync_counts().syncs_waited == 0) {
      changed.wait_for(lock, std::chrono::milliseconds(1));
    }
    errno = EIO;
    return -1;
  });
  std::expected<void, std::string> first;
  std::expected<void, std::string> second;
  std::thread failing_sync([&] { first = sync->sync(); });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return failing; });
  }
  std::thread overlapping_sync([&] {
    second = sync->sync();
    std::lock_guard lock(mutex);
    second_done = true;
    changed.notify_all();
  });
  failing_sync.join();
  overlapping_sync.join();
  test_support::replace_log_syncs(nullptr);

  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "write-ahead log sync failed: Input/output error");
  EXPECT_FALSE(second.has_value()) << "C1 was reported durable while its pages were lost";
  auto rewritten = fx.db.rewrite_unsynced_log();
  ASSERT_TRUE(rewritten.has_value()) << rewritten.error();
  EXPECT_EQ(readable_frames(fx.path), all_frames);
  // The files as a crash would leave them: both commits are recovered.
  EXPECT_EQ(rows_after_a_crash(fx.path), "0,1");
}

// At most 64 MiB of unsynced writes are kept: a sync failing after more cannot be repaired; a
// good sync covering all of them makes the next failure repairable again.
TEST(LogVfsTest, WritesBeyondWhatIsKeptLeaveAFailedSyncUnrepaired) {
  // Held, so that no checkpoint of the writer's own syncs the log after a commit.
  auto stop = std::make_shared<WriteStop>();
  Fixture fx("", stop);
  auto sync = fx.db.log_sync();
  ASSERT_NE(sync, nullptr);
  stop->hold(Error(ErrorCode::kIo, "no checkpoint"));
  // 70 MiB in one transaction, so that no sync comes between its writes.
  auto write_big = [&](int first) {
    ASSERT_TRUE(fx.db.begin().has_value());
    for (int n = first; n < first + 70; ++n) {
      ASSERT_TRUE(fx.db.execute("INSERT INTO t VALUES(?1, ?2)",
                                {std::to_string(n), std::string(1 << 20, 'b')}));
    }
    ASSERT_EQ(fx.db.commit_leaving_log_sync(*sync), true);
  };
  write_big(0);
  ASSERT_TRUE(sync->sync().has_value());  // covers everything let go
  ASSERT_EQ(fx.insert(100, 100, sync.get()), true);
  test_support::fail_log_syncs(EIO);
  EXPECT_FALSE(sync->sync().has_value());
  test_support::fail_log_syncs(0);
  EXPECT_TRUE(fx.db.rewrite_unsynced_log().has_value());

  write_big(200);
  test_support::fail_log_syncs(EIO);
  EXPECT_FALSE(sync->sync().has_value());
  test_support::fail_log_syncs(0);
  auto refused = fx.db.rewrite_unsynced_log();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message,
            "more was written to the write-ahead log since its last sync than is kept to write "
            "again");
  EXPECT_FALSE(sync->sync().has_value()) << "a failed sync is not forgotten";
  EXPECT_FALSE(fx.db.rewrite_unsynced_log().has_value());
  stop->resume();
}

TEST(LogVfsTest, MemoryDatabasesHaveNoLogToSync) {
  auto db = SqliteConnection::open(":memory:", /*wal=*/false);
  ASSERT_TRUE(db.has_value());
  EXPECT_EQ(db->log_sync(), nullptr);
}

}  // namespace
}  // namespace quor::store
