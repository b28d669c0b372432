#include "store/sqlite_backend.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "store/log_vfs.h"
#include "store/schema.h"
#include "store/sqlite_memory.h"
#include "store/wal_checkpointer.h"
#include "store/write_stop.h"

namespace quor::store {
namespace {

constexpr std::string_view kTooLong = "string or blob too big";
constexpr std::string_view kClosedText = "database connection is closed";
constexpr int kSynchronousFull = 2;  // PRAGMA synchronous: 0 OFF, 1 NORMAL, 2 FULL, 3 EXTRA

// The number a pragma that reads one answers (`pragma`: "PRAGMA synchronous"); -1 when it cannot
// be read.
int pragma_value(sqlite3* db, const char* pragma) {
  sqlite3_stmt* stmt = nullptr;
  int value = -1;
  if (sqlite3_prepare_v2(db, pragma, -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    value = sqlite3_column_int(stmt, 0);
  }
  sqlite3_finalize(stmt);
  return value;
}

// The process's file-size limit (RLIMIT_FSIZE) in bytes; nothing when there is none.
std::optional<uint64_t> file_size_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return static_cast<uint64_t>(limit.rlim_cur);
}

// Bytes a file of `size` may still grow by under the file-size limit `limit`.
uint64_t room_under(uint64_t limit, uint64_t size) { return limit > size ? limit - size : 0; }

}  // namespace

// A cached statement in use: reset (and its bindings cleared) when it goes out of scope.
class SqliteConnection::Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() {
    if (stmt_ != nullptr) {
      sqlite3_reset(stmt_);
      sqlite3_clear_bindings(stmt_);
    }
  }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

Result<SqliteConnection> SqliteConnection::open(const std::string& path, bool wal,
                                                std::shared_ptr<WriteStop> stop) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error(ErrorCode::kInvalid, "database path contains a NUL character"));
  }
  configure_sqlite_memory();
  sqlite3* db = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  // A database meant for WAL goes through the log VFS; a memory database never touches it.
  const char* vfs = wal && register_log_vfs() ? kLogVfsName : nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, vfs);
  SqliteConnection connection(db);  // closes `db` on every failure path below
  if (rc != SQLITE_OK) {
    if (db == nullptr) return std::unexpected(Error(code_of_sqlite(rc), sqlite3_errstr(rc)));
    return std::unexpected(connection.error_text());
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  connection.stop_ = stop;
  if (stop && !connection.in_memory()) {
    stop->set_file_check([path] { return check_file(path); });
  }
  if (wal) {
    if (auto done = connection.execute_batch("PRAGMA journal_mode=WAL;"); !done) {
      return std::unexpected(done.error());
    }
    // FULL (the engine's default here, made sure of): every commit syncs the log, which is
    // when the log VFS writes out the frames it gathered, before the engine shows them to
    // other connections. temp_store=MEMORY keeps the savepoint journal of each decision in a
    // group in memory, instead of a temporary file created, written and removed each time.
    if (auto done = connection.execute_batch("PRAGMA synchronous=FULL; PRAGMA temp_store=MEMORY;");
        !done) {
      return std::unexpected(done.error());
    }
    // Without a limit the log keeps the size of its largest burst for good (a disk that filled
    // up once stays full).
    if (auto done = connection.execute_batch(
            "PRAGMA journal_size_limit=" + std::to_string(kLogSizeLimit) + ";");
        !done) {
      return std::unexpected(done.error());
    }
    connection.gather_ = pragma_value(db, "PRAGMA synchronous") >= kSynchronousFull &&
                         LogFileAccess::powersafe_overwrite(db);
    // An in-memory database stays in memory mode, with nothing to checkpoint.
    auto mode = connection.query_one("PRAGMA journal_mode", {});
    if (mode && *mode == "wal") connection.checkpointer_ = WalCheckpointer::start(db, path, stop);
  }
  return connection;
}

Result<SqliteConnection> SqliteConnection::open_reader(const std::string& path,
                                                       std::shared_ptr<WriteStop> stop) {
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(Error(ErrorCode::kInvalid, "database path contains a NUL character"));
  }
  configure_sqlite_memory();
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  SqliteConnection connection(db);
  if (rc != SQLITE_OK) {
    if (db == nullptr) return std::unexpected(Error(code_of_sqlite(rc), sqlite3_errstr(rc)));
    return std::unexpected(connection.error_text());
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  connection.stop_ = std::move(stop);
  // A reader never copies the log into the database, not even when it closes last.
  sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (auto done = connection.execute_batch("PRAGMA query_only=1;"); !done) {
    return std::unexpected(done.error());
  }
  return connection;
}

SqliteConnection::SqliteConnection(sqlite3* db) : db_(db) {}

SqliteConnection::SqliteConnection(SqliteConnection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      gather_(other.gather_),
      gathering_(other.gathering_),
      flush_cache_(other.flush_cache_),
      statements_(std::move(other.statements_)),
      checkpointer_(std::move(other.checkpointer_)),
      stop_(std::move(other.stop_)) {
  other.statements_.clear();
}

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    gather_ = other.gather_;
    gathering_ = other.gathering_;
    flush_cache_ = other.flush_cache_;
    statements_ = std::move(other.statements_);
    other.statements_.clear();
    checkpointer_ = std::move(other.checkpointer_);
    stop_ = std::move(other.stop_);
  }
  return *this;
}

SqliteConnection::~SqliteConnection() { close(); }

void SqliteConnection::close() {
  checkpointer_.reset();
  for (auto& [sql, stmt] : statements_) sqlite3_finalize(stmt);
  statements_.clear();
  if (db_ != nullptr) {
    // The last connection to close copies the log into the database: not a log whose sync
    // failed. The next start recovers the log from what the disk holds.
    if (stop_ && stop_->stopped())
      sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
    sqlite3_close_v2(db_);
  }
  db_ = nullptr;
}

ErrorCode code_of_sqlite(int rc) {
  switch (rc & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return ErrorCode::kBusy;
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      return ErrorCode::kDamaged;
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_RANGE:
    case SQLITE_TOOBIG:
    case SQLITE_MISUSE:
      return ErrorCode::kInvalid;
    case SQLITE_NOTFOUND:
      return ErrorCode::kNotFound;
    // The file system's refusals: no space, read-only, an I/O error (extended codes included),
    // a file (the log, its index) that cannot be opened. None is the request's fault.
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
      return ErrorCode::kStorage;
    default:
      return ErrorCode::kIo;
  }
}

Error SqliteConnection::error_text() const {
  if (db_ == nullptr) return Error(ErrorCode::kUnavailable, std::string(kClosedText));
  last_failure_ =
      judge_damage(Error(code_of_sqlite(sqlite3_extended_errcode(db_)), sqlite3_errmsg(db_)));
  return *last_failure_;
}

Error SqliteConnection::judge_damage(Error error) const {
  if (error.code != ErrorCode::kDamaged) return error;
  // The page that read bad may stay in the connection's cache, which nothing else empties while
  // no other connection writes: it is let go before the next statement outside a transaction.
  flush_cache_ = true;
  if (!stop_ || stop_->confirm_damage(error)) return error;
  return Error(ErrorCode::kStorage, sqlite3_errstr(SQLITE_IOERR));
}

void SqliteConnection::flush_cache_if_asked() {
  if (sqlite3_get_autocommit(db_) == 0) return;
  sqlite3_db_release_memory(db_);
  flush_cache_ = false;
}

WriteStop::FileCheck SqliteConnection::check_file(const std::string& path) {
  auto db = open_reader(path);
  if (!db) {
    return db.error().code == ErrorCode::kDamaged ? WriteStop::FileCheck::kDamaged
                                                  : WriteStop::FileCheck::kUnknown;
  }
  auto rows = db->query_all("PRAGMA quick_check", {});
  if (!rows) {
    return rows.error().code == ErrorCode::kDamaged ? WriteStop::FileCheck::kDamaged
                                                    : WriteStop::FileCheck::kUnknown;
  }
  return rows->size() == 1 && rows->front() == "ok" ? WriteStop::FileCheck::kWhole
                                                    : WriteStop::FileCheck::kDamaged;
}

std::optional<Error> SqliteConnection::lost_transaction() const {
  if (db_ == nullptr) return Error(ErrorCode::kUnavailable, std::string(kClosedText));
  if (sqlite3_get_autocommit(db_) == 0) return std::nullopt;
  return last_failure_.value_or(Error(ErrorCode::kIo, "the transaction was rolled back"));
}

Result<void> SqliteConnection::execute_batch(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(error_text());
  if (flush_cache_) flush_cache_if_asked();
  const std::string text(sql);  // sqlite3_exec needs a NUL-terminated text
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    std::string error = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    last_failure_ = judge_damage(Error(code_of_sqlite(rc), std::move(error)));
    return std::unexpected(*last_failure_);
  }
  return {};
}

Result<SqliteConnection::Statement> SqliteConnection::prepare(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  if (db_ == nullptr) return std::unexpected(error_text());
  if (sql.size() > static_cast<size_t>(INT_MAX)) {
    return std::unexpected(Error(ErrorCode::kInvalid, std::string(kTooLong)));
  }
  if (flush_cache_) flush_cache_if_asked();
  auto found = statements_.find(sql);
  if (found == statements_.end()) {
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                           &raw, nullptr) != SQLITE_OK) {
      return std::unexpected(error_text());
    }
    if (raw == nullptr) return std::unexpected(Error(ErrorCode::kInvalid, "empty statement"));
    found = statements_.emplace(std::string(sql), raw).first;
  }
  Statement stmt(found->second);
  int index = 1;
  for (std::string_view param : params) {
    if (param.size() > static_cast<size_t>(INT_MAX)) {
      return std::unexpected(Error(ErrorCode::kInvalid, std::string(kTooLong)));
    }
    // A null data pointer would bind SQL NULL; an empty text must stay a text. The text
    // outlives the statement's use (SQLITE_STATIC); the bindings are cleared after it.
    const char* data = param.data() != nullptr ? param.data() : "";
    if (sqlite3_bind_text(stmt.get(), index++, data, static_cast<int>(param.size()),
                          SQLITE_STATIC) != SQLITE_OK) {
      return std::unexpected(error_text());
    }
  }
  return stmt;
}

namespace {

// A column of the current row as text.
Result<std::string> column_text(sqlite3_stmt* stmt, int column = 0) {
  if (sqlite3_column_type(stmt, column) != SQLITE_TEXT) {
    return std::unexpected(
        Error(ErrorCode::kCorrupt, "column " + std::to_string(column) + " is not text"));
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, column));
  const int size = sqlite3_column_bytes(stmt, column);
  return std::string(text != nullptr ? text : "", static_cast<size_t>(size));
}

}  // namespace

Result<void> SqliteConnection::execute(std::string_view sql,
                                       std::initializer_list<std::string_view> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return std::unexpected(error_text());
  return {};
}

Result<std::optional<std::string>> SqliteConnection::query_one(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  const int rc = sqlite3_step(stmt->get());
  if (rc == SQLITE_DONE) return std::optional<std::string>();
  if (rc != SQLITE_ROW) return std::unexpected(error_text());
  auto text = column_text(stmt->get());
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::vector<std::pair<std::string, std::string>>> SqliteConnection::query_pairs(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::pair<std::string, std::string>> rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    auto first = column_text(stmt->get(), 0);
    if (!first) return std::unexpected(first.error());
    auto second = column_text(stmt->get(), 1);
    if (!second) return std::unexpected(second.error());
    rows.emplace_back(std::move(*first), std::move(*second));
  }
  if (rc != SQLITE_DONE) return std::unexpected(error_text());
  return rows;
}

Result<void> SqliteConnection::query_visit(std::string_view sql, const RowVisitor& visit,
                                           std::initializer_list<std::string_view> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* raw = stmt->get();
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    if (sqlite3_column_type(raw, 0) != SQLITE_TEXT || sqlite3_column_type(raw, 1) != SQLITE_TEXT) {
      return std::unexpected(Error(ErrorCode::kCorrupt, "column 0 or 1 is not text"));
    }
    // The text first, then its size: the pointers stay valid until the next step.
    const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(raw, 0));
    const auto key_size = static_cast<size_t>(sqlite3_column_bytes(raw, 0));
    const auto* json = reinterpret_cast<const char*>(sqlite3_column_text(raw, 1));
    const auto json_size = static_cast<size_t>(sqlite3_column_bytes(raw, 1));
    visit(std::string_view(key != nullptr ? key : "", key_size),
          std::string_view(json != nullptr ? json : "", json_size));
  }
  if (rc != SQLITE_DONE) return std::unexpected(error_text());
  return {};
}

Result<void> SqliteConnection::query_columns(std::string_view sql, const ColumnsVisitor& visit,
                                             std::initializer_list<std::string_view> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  sqlite3_stmt* raw = stmt->get();
  const int count = sqlite3_column_count(raw);
  std::vector<std::string_view> columns(static_cast<size_t>(count));
  int rc;
  while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
    for (int i = 0; i < count; ++i) {
      // The text first, then its size: the pointer stays valid until the next step.
      const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      const auto size = static_cast<size_t>(sqlite3_column_bytes(raw, i));
      columns[static_cast<size_t>(i)] = std::string_view(text != nullptr ? text : "", size);
    }
    visit(columns);
  }
  if (rc != SQLITE_DONE) return std::unexpected(error_text());
  return {};
}

Result<std::vector<std::string>> SqliteConnection::query_all(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  std::vector<std::string> rows;
  int rc;
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
    auto text = column_text(stmt->get());
    if (!text) return std::unexpected(text.error());
    rows.push_back(std::move(*text));
  }
  if (rc != SQLITE_DONE) return std::unexpected(error_text());
  return rows;
}

Result<void> SqliteConnection::ping() {
  auto stmt = prepare(kPingSql, {});
  if (!stmt) return std::unexpected(stmt.error());
  const int rc = sqlite3_step(stmt->get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(error_text());
  return {};
}

Result<int64_t> SqliteConnection::data_version() {
  auto stmt = prepare("PRAGMA data_version", {});
  if (!stmt) return std::unexpected(stmt.error());
  if (sqlite3_step(stmt->get()) != SQLITE_ROW) return std::unexpected(error_text());
  return sqlite3_column_int64(stmt->get(), 0);
}

bool SqliteConnection::in_memory() const {
  if (db_ == nullptr) return true;
  const char* file = sqlite3_db_filename(db_, "main");
  return file == nullptr || file[0] == '\0';
}

SqliteConnection::Scan::Scan(Scan&& other) noexcept
    : owner_(other.owner_), stmt_(std::exchange(other.stmt_, nullptr)) {}

SqliteConnection::Scan::~Scan() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Result<bool> SqliteConnection::Scan::next(std::string& first, std::string& second) {
  if (stmt_ == nullptr) return false;
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_DONE) {
    sqlite3_finalize(std::exchange(stmt_, nullptr));
    return false;
  }
  if (rc != SQLITE_ROW) return std::unexpected(owner_->error_text());
  auto a = column_text(stmt_, 0);
  if (!a) return std::unexpected(a.error());
  auto b = column_text(stmt_, 1);
  if (!b) return std::unexpected(b.error());
  first = std::move(*a);
  second = std::move(*b);
  return true;
}

Result<SqliteConnection::Scan> SqliteConnection::scan_pairs(std::string_view sql) {
  if (db_ == nullptr) return std::unexpected(error_text());
  if (flush_cache_) flush_cache_if_asked();
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK) {
    return std::unexpected(error_text());
  }
  if (stmt == nullptr) return std::unexpected(Error(ErrorCode::kInvalid, "empty statement"));
  return Scan(this, stmt);
}

Result<void> SqliteConnection::begin() {
  auto begun = execute("BEGIN IMMEDIATE", {});
  // The log is open once a transaction has begun on a WAL database.
  if (begun && gather_ && !gathering_) gathering_ = LogFileAccess::gather_appends(db_, true);
  return begun;
}

Result<void> SqliteConnection::commit() { return execute("COMMIT", {}); }

Result<void> SqliteConnection::begin_read() {
  if (auto begun = execute("BEGIN", {}); !begun) return begun;
  // A deferred transaction takes its snapshot at its first read, not at BEGIN.
  if (auto read = execute("SELECT count(*) FROM schema_migrations", {}); !read) {
    rollback();
    return std::unexpected(read.error());
  }
  return {};
}

bool SqliteConnection::checkpoint_log() {
  if (db_ == nullptr) return false;
  int frames = 0;
  int copied = 0;
  const int rc =
      sqlite3_wal_checkpoint_v2(db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
  if (rc != SQLITE_OK) (void)judge_damage(Error(code_of_sqlite(rc), sqlite3_errstr(rc)));
  return rc == SQLITE_OK && copied == frames;
}

std::shared_ptr<const LogSync> SqliteConnection::log_sync() {
  if (db_ == nullptr) return nullptr;
  return LogFileAccess::log_sync(db_);
}

Result<bool> SqliteConnection::commit_leaving_log_sync(const LogSync& sync) {
  if (db_ == nullptr) return std::unexpected(error_text());
  const bool leaving = LogFileAccess::leave_next_sync(db_, sync);
  auto committed = commit();
  const bool left = leaving && LogFileAccess::take_left_sync(db_);
  if (!committed) return std::unexpected(committed.error());
  return left;
}

Result<void> SqliteConnection::check_room(uint64_t bytes) const {
  if (db_ == nullptr) return std::unexpected(error_text());
  const char* file = sqlite3_db_filename(db_, "main");
  if (file == nullptr || file[0] == '\0') return {};
  const std::string folder = std::filesystem::path(file).parent_path().string();
  struct statvfs disk {};
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &disk) != 0) return {};
  uint64_t room = static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize;
  // Under a file-size limit (RLIMIT_FSIZE) the database file grows no further than it: the log
  // can start over only once its pages were copied into that file.
  struct stat database {};
  if (const auto limit = file_size_limit(); limit && ::stat(file, &database) == 0) {
    room = std::min(room, room_under(*limit, static_cast<uint64_t>(database.st_size)));
  }
  if (room >= bytes) return {};
  return std::unexpected(Error(ErrorCode::kStorage, sqlite3_errstr(SQLITE_FULL)));
}

Result<void> SqliteConnection::check_log_room(uint64_t bytes) {
  if (db_ == nullptr) return std::unexpected(error_text());
  const auto limit = file_size_limit();
  if (checkpointer_ == nullptr || !limit) return {};
  const int page = pragma_value(db_, "PRAGMA page_size");
  if (page < 0) return std::unexpected(error_text());
  // The log's file format: a 32-byte header, then frames of a 24-byte header and a page each.
  constexpr uint64_t kLogHeader = 32;
  constexpr uint64_t kFrameHeader = 24;
  const uint64_t end = kLogHeader + static_cast<uint64_t>(checkpointer_->log_frames()) *
                                        (static_cast<uint64_t>(page) + kFrameHeader);
  if (room_under(*limit, end) >= bytes) return {};
  return std::unexpected(Error(ErrorCode::kStorage, sqlite3_errstr(SQLITE_FULL)));
}

Result<void> SqliteConnection::rewrite_unsynced_log() {
  if (db_ == nullptr) return std::unexpected(error_text());
  if (sqlite3_get_autocommit(db_) == 0) {
    return std::unexpected(
        Error(ErrorCode::kInvalid, "the log is written again outside a transaction"));
  }
  // The write lock: no connection of any process appends to the log, or starts it over, while
  // its bytes are written again.
  if (sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(error_text());
  }
  auto rewritten = LogFileAccess::rewrite_unsynced(db_);
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  if (!rewritten) return std::unexpected(Error(ErrorCode::kStorage, std::move(rewritten.error())));
  return {};
}

LogSyncCounts SqliteConnection::log_sync_counts() const {
  return db_ != nullptr ? LogFileAccess::counts(db_) : LogSyncCounts{};
}

void SqliteConnection::rollback() {
  if (db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace quor::store
