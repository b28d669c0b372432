#include "store/log_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

namespace quor::store {
namespace {

// Lock slots of the shared-memory index of the log; fixed by the file format, the same in
// every process that opens the database.
constexpr int kCheckpointLock = 1;   // held exclusively by a checkpoint for its whole run
constexpr int kFirstReaderSlot = 4;  // reader slots 1 to 4; slot 0 (3) reads no log
constexpr int kReaderSlots = 4;

// Appends gathered beyond this are written at once.
constexpr size_t kMaxBuffered = size_t{4} << 20;
// The most a gathering buffer holds: kMaxBuffered and the append that crossed it (a page of at
// most 64 KiB). Buffers up to this size are reused; the room reserved never passes it.
constexpr size_t kMaxGathered = kMaxBuffered + (size_t{64} << 10);
// The largest single write the platform VFS takes (it keeps 17 bits of a write's size).
constexpr size_t kMaxWrite = 96 * 1024;

// Unsynced writes kept beyond this are let go: a sync that fails then cannot be repaired.
constexpr size_t kMaxUnsynced = size_t{64} << 20;

sqlite3_vfs* g_real = nullptr;  // the default VFS, set once by register_log_vfs
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};

}  // namespace

// Everything written to a log since the last sync known to have reached the disk, in the order
// it was written, so that after a failed sync it can all be written again (rewrite). A failed
// sync may have cost pages the kernel then marks clean, and a later sync that succeeds says
// nothing about them; so once a sync failed nothing is let go, and every later sync reports that
// failure, until everything kept was written again and synced. Shared by the log's file (its
// writes and the engine's syncs, on the connection's thread) and its LogSyncs (their syncs, on
// any thread).
//
// The kernel reports a failed write-back once to each open file description. The engine's syncs
// go through the log's own description, one at a time on the connection's thread, each recorded
// before the next begins. Every LogSync shares one other description: two of its syncs that
// overlapped could each be told half (one the failure, the other success), and a success
// recorded first would let go of writes the failure cost. So the syncs of that description run
// one at a time, each recorded before the next begins (sync_serially).
class UnsyncedWrites {
 public:
  // After a write of `bytes` at `offset` succeeded.
  void wrote(sqlite3_int64 offset, std::vector<char> bytes) {
    std::lock_guard lock(mutex_);
    // A gathering cut short (by a read of the log, or a write elsewhere in it) fills little of
    // its room, which it would hold until the sync; a transaction that rewrites pages it spilled
    // is cut at every frame of its commit, thousands of times. Once the kept writes would hold
    // more than twice their bytes and a gathering's room, such a piece is kept in a copy of its
    // size and its room goes to the next gathering: the room kept stays within that bound.
    if (bytes.size() < bytes.capacity() / 2 &&
        room_ + bytes.capacity() > 2 * (bytes_ + bytes.size()) + kMaxGathered) {
      std::vector<char> piece(bytes.begin(), bytes.end());
      keep_spare(std::move(bytes));
      bytes = std::move(piece);
    }
    bytes_ += bytes.size();
    room_ += bytes.capacity();
    changes_.push_back(Change{next_++, offset, std::move(bytes), false});
    if (bytes_ > kMaxUnsynced) let_go();
  }
  // After the file was cut to `size` bytes.
  void truncated(sqlite3_int64 size) {
    std::lock_guard lock(mutex_);
    changes_.push_back(Change{next_++, size, {}, true});
  }
  // An empty buffer for the next appends, with the room of one let go before when there is
  // one: gathering a commit's appends then neither allocates nor touches new pages.
  std::vector<char> spare() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    const auto roomiest = std::ranges::max_element(spares_, {}, &std::vector<char>::capacity);
    std::vector<char> buffer = std::move(*roomiest);
    spares_.erase(roomiest);
    return buffer;
  }
  // Before a sync: what that sync covers when it succeeds, to be given to synced().
  uint64_t mark() {
    std::lock_guard lock(mutex_);
    return next_;
  }
  // After the sync that began at `mark`, with its outcome: the writes before the mark reached the
  // disk when it succeeded and no earlier sync failed. The outcome to report: the sync's own
  // failure, or the first failure not yet repaired, or success.
  std::expected<void, std::string> synced(uint64_t mark, std::expected<void, std::string> outcome) {
    std::lock_guard lock(mutex_);
    if (!outcome) {
      if (!failure_) {
        failure_ = outcome.error();
        failed_.store(true, std::memory_order_release);
      }
      return outcome;
    }
    if (failure_) return std::unexpected(*failure_);
    while (!changes_.empty() && changes_.front().seq < mark) {
      bytes_ -= changes_.front().bytes.size();
      room_ -= changes_.front().bytes.capacity();
      keep_spare(std::move(changes_.front().bytes));
      changes_.pop_front();
    }
    if (let_go_before_ != 0 && let_go_before_ <= mark) let_go_before_ = 0;
    synced_before_ = std::max(synced_before_, mark);
    return {};
  }
  // A sync of the LogSyncs' description through `sync`: one at a time, marked, synced and
  // recorded before the next begins. A sync with nothing written since the last good one
  // (whoever made it) succeeds at once.
  template <class Sync>
  std::expected<void, std::string> sync_serially(Sync&& sync) {
    std::unique_lock serial(sync_mutex_, std::try_to_lock);
    if (!serial.owns_lock()) {
      waited_.fetch_add(1, std::memory_order_relaxed);
      serial.lock();
    }
    uint64_t at = 0;
    {
      std::lock_guard lock(mutex_);
      if (failure_) return std::unexpected(*failure_);
      if (next_ == synced_before_) return {};
      at = next_;
    }
    return synced(at, sync());
  }
  // The failure of a sync that no rewrite has repaired yet, or nothing.
  std::optional<std::string> failure() const {
    if (!failed_.load(std::memory_order_acquire)) return std::nullopt;
    std::lock_guard lock(mutex_);
    return failure_;
  }
  // How many LogSync syncs waited for another to end.
  long waited() const { return waited_.load(std::memory_order_relaxed); }
  // The bytes of the kept writes, and the memory their buffers hold.
  std::pair<size_t, size_t> kept() const {
    std::lock_guard lock(mutex_);
    return {bytes_, room_};
  }
  // Writes everything kept again, in order, through `write` and `truncate`, then syncs through
  // `sync` (which syncs the LogSyncs' description among others: no other sync of it runs
  // meanwhile); the first failure's text. After success nothing is kept and no sync has failed.
  template <class Write, class Truncate, class Sync>
  std::expected<void, std::string> rewrite(Write&& write, Truncate&& truncate, Sync&& sync) {
    std::lock_guard serial(sync_mutex_);
    std::lock_guard lock(mutex_);
    if (let_go_before_ != 0) {
      return std::unexpected(std::string(
          "more was written to the write-ahead log since its last sync than is kept to write "
          "again"));
    }
    for (const Change& change : changes_) {
      const int rc = change.truncate
                         ? truncate(change.offset)
                         : write(change.bytes.data(), change.bytes.size(), change.offset);
      if (rc != SQLITE_OK) return std::unexpected(std::string(sqlite3_errstr(rc)));
    }
    if (auto synced = sync(); !synced) return synced;
    changes_.clear();
    bytes_ = 0;
    room_ = 0;
    synced_before_ = next_;
    failure_.reset();
    failed_.store(false, std::memory_order_release);
    return {};
  }

 private:
  struct Change {
    uint64_t seq;
    sqlite3_int64 offset;  // of the bytes, or the size cut to
    std::vector<char> bytes;
    bool truncate;
  };
  // The roomiest buffers are kept: the small ones a read's flush leaves would otherwise take
  // the places, and every gathering would allocate its room again.
  void keep_spare(std::vector<char> buffer) {
    if (buffer.capacity() > kMaxGathered) return;
    buffer.clear();
    if (spares_.size() < kSpares) {
      spares_.push_back(std::move(buffer));
      return;
    }
    const auto least = std::ranges::min_element(spares_, {}, &std::vector<char>::capacity);
    if (least->capacity() < buffer.capacity()) *least = std::move(buffer);
  }
  // Over the limit: nothing kept is known synced, and nothing can be written again until a
  // sync that covers all of it succeeds.
  void let_go() {
    changes_.clear();
    bytes_ = 0;
    room_ = 0;
    let_go_before_ = next_;
  }

  static constexpr size_t kSpares = 4;

  std::mutex sync_mutex_;  // held by each sync of the LogSyncs' description, and by rewrite
  std::atomic<long> waited_{0};
  std::atomic<bool> failed_{false};  // failure_ is set
  mutable std::mutex mutex_;
  std::deque<Change> changes_;             // guarded by mutex_, as every member below
  std::vector<std::vector<char>> spares_;  // emptied buffers whose room is reused
  size_t bytes_ = 0;
  size_t room_ = 0;                     // the capacity of the kept writes' buffers
  uint64_t next_ = 1;                   // the sequence number of the next change
  uint64_t synced_before_ = 1;          // every change before this one reached the disk
  uint64_t let_go_before_ = 0;          // changes before this one were let go unsynced; 0: none
  std::optional<std::string> failure_;  // of a sync, since everything was last written again
};

namespace {

// Our part of a file object; the wrapped VFS's own object follows it in the same allocation.
// Every member is used on the thread of the connection that owns the file.
struct File {
  sqlite3_file base;  // first: the engine sees a File as a sqlite3_file
  sqlite3_file* real = nullptr;
  bool is_log = false;
  // Log files only.
  int sync_fd = -1;  // read-only descriptor of our own, duplicated for each LogSync
  dev_t dev = 0;
  ino_t ino = 0;
  bool header_since_sync = false;            // a log header was written and not yet synced
  bool leave_next = false;                   // leave the next commit sync to the caller
  bool left = false;                         // a commit sync was left since leave_next was set
  bool gather = false;                       // appends are gathered (LogFileAccess::gather_appends)
  std::shared_ptr<UnsyncedWrites> unsynced;  // what was written since the last good sync
  LogSyncCounts counts;
  // Database files only (the shared-memory index is reached through them).
  bool engine_checkpointing = false;  // the engine holds the checkpoint lock through this file
  bool guarding_restart = false;      // we hold it while the engine restarts the log
  std::vector<char> buffer;           // gathered appends, starting at buffer_offset
  sqlite3_int64 buffer_offset = 0;
  size_t buffer_peak = 0;  // the most bytes gathered before a flush (at most kMaxGathered)
};

constexpr size_t kRealOffset = (sizeof(File) + 15) & ~size_t{15};

File* as_file(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
const sqlite3_io_methods& real_methods(File* f) { return *f->real->pMethods; }

// Writes `size` bytes at `offset` through the wrapped file, in pieces it takes.
int write_pieces(File* f, const char* data, size_t size, sqlite3_int64 offset) {
  int rc = SQLITE_OK;
  for (size_t done = 0; done < size && rc == SQLITE_OK; done += kMaxWrite) {
    const size_t piece = std::min(kMaxWrite, size - done);
    rc = real_methods(f).xWrite(f->real, data + done, static_cast<int>(piece),
                                offset + static_cast<sqlite3_int64>(done));
  }
  return rc;
}

// A write to the log through the wrapped file, kept until a sync covers it.
int write_log(File* f, std::vector<char> bytes, sqlite3_int64 offset) {
  const int rc = write_pieces(f, bytes.data(), bytes.size(), offset);
  if (rc == SQLITE_OK && f->unsynced) f->unsynced->wrote(offset, std::move(bytes));
  return rc;
}

int flush(File* f) {
  if (f->buffer.empty()) return SQLITE_OK;
  // The next appends gather in a buffer with room for the most gathered so far: a buffer
  // that grew would copy them again at every step.
  f->buffer_peak = std::min(std::max(f->buffer_peak, f->buffer.size()), kMaxGathered);
  std::vector<char> bytes = f->unsynced ? f->unsynced->spare() : std::vector<char>();
  bytes.reserve(f->buffer_peak);
  bytes.swap(f->buffer);
  return write_log(f, std::move(bytes), f->buffer_offset);
}

int write_log(File* f, const void* data, int amount, sqlite3_int64 offset) {
  const auto* bytes = static_cast<const char*>(data);
  return write_log(f, std::vector<char>(bytes, bytes + amount), offset);
}

int file_close(sqlite3_file* file) {
  File* f = as_file(file);
  const int flushed = flush(f);
  const int closed = real_methods(f).xClose(f->real);
  if (f->sync_fd >= 0) ::close(f->sync_fd);
  f->~File();
  return flushed != SQLITE_OK ? flushed : closed;
}

int file_read(sqlite3_file* file, void* out, int amount, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (f->is_log) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f).xRead(f->real, out, amount, offset);
}

int file_write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  File* f = as_file(file);
  if (!f->is_log) return real_methods(f).xWrite(f->real, data, amount, offset);
  if (offset == 0) {
    // A new log header: written through, and its sync is never left to the caller.
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    f->header_since_sync = true;
    return write_log(f, data, amount, offset);
  }
  if (f->header_since_sync) ++f->counts.writes_before_header_sync;
  if (!f->gather) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return write_log(f, data, amount, offset);
  }
  ++f->counts.gathered;
  const auto end = f->buffer_offset + static_cast<sqlite3_int64>(f->buffer.size());
  if (f->buffer.empty() || offset != end) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    f->buffer_offset = offset;
  }
  const auto* bytes = static_cast<const char*>(data);
  f->buffer.insert(f->buffer.end(), bytes, bytes + amount);
  return f->buffer.size() >= kMaxBuffered ? flush(f) : SQLITE_OK;
}

int file_truncate(sqlite3_file* file, sqlite3_int64 size) {
  File* f = as_file(file);
  if (!f->is_log) return real_methods(f).xTruncate(f->real, size);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  const int rc = real_methods(f).xTruncate(f->real, size);
  if (rc == SQLITE_OK && f->unsynced) f->unsynced->truncated(size);
  return rc;
}

// The outcome of a sync through the wrapped file, as a LogSync reports one.
std::expected<void, std::string> engine_outcome(int rc) {
  if (rc == SQLITE_OK) return {};
  return std::unexpected("write-ahead log sync failed: " + std::string(sqlite3_errstr(rc)));
}

int file_sync(sqlite3_file* file, int flags) {
  File* f = as_file(file);
  if (!f->is_log) return real_methods(f).xSync(f->real, flags);
  if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  if (f->leave_next && !f->header_since_sync) {
    f->leave_next = false;
    f->left = true;
    ++f->counts.left;
    return SQLITE_OK;
  }
  const uint64_t mark = f->unsynced ? f->unsynced->mark() : 0;
  int rc = real_methods(f).xSync(f->real, flags);
  ++f->counts.by_engine;
  // A sync that succeeds after an earlier one failed proves nothing about what that one cost:
  // the engine is told it failed too, until the log has been written again.
  if (f->unsynced && !f->unsynced->synced(mark, engine_outcome(rc)) && rc == SQLITE_OK) {
    rc = SQLITE_IOERR_FSYNC;
  }
  if (rc == SQLITE_OK) f->header_since_sync = false;
  return rc;
}

int file_size(sqlite3_file* file, sqlite3_int64* size) {
  File* f = as_file(file);
  if (f->is_log) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f).xFileSize(f->real, size);
}

int file_lock(sqlite3_file* file, int level) {
  return real_methods(as_file(file)).xLock(as_file(file)->real, level);
}
int file_unlock(sqlite3_file* file, int level) {
  return real_methods(as_file(file)).xUnlock(as_file(file)->real, level);
}
int file_check_reserved_lock(sqlite3_file* file, int* out) {
  return real_methods(as_file(file)).xCheckReservedLock(as_file(file)->real, out);
}

int file_control(sqlite3_file* file, int op, void* arg) {
  File* f = as_file(file);
  if (f->is_log) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f).xFileControl(f->real, op, arg);
}

int file_sector_size(sqlite3_file* file) {
  return real_methods(as_file(file)).xSectorSize(as_file(file)->real);
}
int file_device_characteristics(sqlite3_file* file) {
  return real_methods(as_file(file)).xDeviceCharacteristics(as_file(file)->real);
}

int file_shm_map(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 2) return SQLITE_IOERR;
  return real_methods(f).xShmMap(f->real, region, size, extend, out);
}
int shm_lock(File* f, int offset, int n, int flags) {
  return real_methods(f).xShmLock(f->real, offset, n, flags);
}

// A writer restarts the log from its beginning (all reader slots 1-4 taken exclusively, the
// index header rewritten, the slots released) only while it also holds the checkpoint lock.
// The engine itself does not exclude the two: a checkpoint that reads the index header just
// before another connection restarts the log goes on with the old header, records frames of
// the new log as copied when they are not, and those pages never reach the database file
// (the engine's log-restart race, present up to SQLite 3.51.2). With the checkpoint lock held
// around every restart, a restart waits for no one: while any connection of any process
// checkpoints, the attempt answers busy and the engine appends to the log instead, restarting
// it at a later commit.
int file_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 2) return SQLITE_IOERR;
  const bool exclusive = (flags & SQLITE_SHM_EXCLUSIVE) != 0;
  const bool lock = (flags & SQLITE_SHM_LOCK) != 0;
  if (offset == kCheckpointLock && n == 1 && exclusive) {
    const int rc = shm_lock(f, offset, n, flags);
    if (rc == SQLITE_OK) f->engine_checkpointing = lock;
    return rc;
  }
  if (offset != kFirstReaderSlot || n != kReaderSlots || !exclusive) {
    return shm_lock(f, offset, n, flags);
  }
  if (!lock) {
    const int rc = shm_lock(f, offset, n, flags);
    if (f->guarding_restart) {
      (void)shm_lock(f, kCheckpointLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
      f->guarding_restart = false;
    }
    return rc;
  }
  // A checkpoint of this connection's own already holds the lock.
  if (f->engine_checkpointing) return shm_lock(f, offset, n, flags);
  if (const int rc = shm_lock(f, kCheckpointLock, 1, SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE);
      rc != SQLITE_OK) {
    ++f->counts.restarts_deferred;
    return rc;
  }
  const int rc = shm_lock(f, offset, n, flags);
  if (rc == SQLITE_OK) {
    f->guarding_restart = true;
  } else {
    (void)shm_lock(f, kCheckpointLock, 1, SQLITE_SHM_UNLOCK | SQLITE_SHM_EXCLUSIVE);
  }
  return rc;
}
void file_shm_barrier(sqlite3_file* file) {
  File* f = as_file(file);
  if (real_methods(f).iVersion >= 2) real_methods(f).xShmBarrier(f->real);
}
int file_shm_unmap(sqlite3_file* file, int delete_flag) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 2) return SQLITE_OK;
  return real_methods(f).xShmUnmap(f->real, delete_flag);
}
int file_fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 3) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real_methods(f).xFetch(f->real, offset, amount, out);
}
int file_unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
  File* f = as_file(file);
  if (real_methods(f).iVersion < 3) return SQLITE_OK;
  return real_methods(f).xUnfetch(f->real, offset, page);
}

int vfs_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  File* f = new (file) File();
  f->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kRealOffset);
  f->real->pMethods = nullptr;
  const int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    f->~File();
    file->pMethods = nullptr;
    return rc;
  }
  f->is_log = (flags & SQLITE_OPEN_WAL) != 0;
  if (f->is_log) f->unsynced = std::make_shared<UnsyncedWrites>();
  if (f->is_log && name != nullptr) {
    const int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      f->sync_fd = fd;
      f->dev = st.st_dev;
      f->ino = st.st_ino;
    } else if (fd >= 0) {
      ::close(fd);  // without a descriptor of our own, every sync stays the engine's
    }
  }
  file->pMethods = &g_methods;
  return SQLITE_OK;
}

int vfs_delete(sqlite3_vfs*, const char* name, int sync_dir) {
  return g_real->xDelete(g_real, name, sync_dir);
}
int vfs_access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_real->xAccess(g_real, name, flags, out);
}
int vfs_full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_real->xFullPathname(g_real, name, size, out);
}
void* vfs_dl_open(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void vfs_dl_error(sqlite3_vfs*, int size, char* out) { g_real->xDlError(g_real, size, out); }
void (*vfs_dl_sym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_real->xDlSym(g_real, handle, symbol);
}
void vfs_dl_close(sqlite3_vfs*, void* handle) { g_real->xDlClose(g_real, handle); }
int vfs_randomness(sqlite3_vfs*, int size, char* out) {
  return g_real->xRandomness(g_real, size, out);
}
int vfs_sleep(sqlite3_vfs*, int microseconds) { return g_real->xSleep(g_real, microseconds); }
int vfs_current_time(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int vfs_get_last_error(sqlite3_vfs*, int size, char* out) {
  return g_real->xGetLastError(g_real, size, out);
}
int vfs_current_time_int64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_real->xCurrentTimeInt64(g_real, out);
}
int vfs_set_system_call(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_real->xSetSystemCall(g_real, name, call);
}
sqlite3_syscall_ptr vfs_get_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xGetSystemCall(g_real, name);
}
const char* vfs_next_system_call(sqlite3_vfs*, const char* name) {
  return g_real->xNextSystemCall(g_real, name);
}

// The log file of `db`'s main database when it was opened through this VFS.
File* log_file_of(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods != &g_methods) {
    return nullptr;
  }
  File* f = as_file(file);
  return f->is_log ? f : nullptr;
}

}  // namespace

bool register_log_vfs() {
  static const bool registered = [] {
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr) return false;
    g_methods = sqlite3_io_methods{3,
                                   file_close,
                                   file_read,
                                   file_write,
                                   file_truncate,
                                   file_sync,
                                   file_size,
                                   file_lock,
                                   file_unlock,
                                   file_check_reserved_lock,
                                   file_control,
                                   file_sector_size,
                                   file_device_characteristics,
                                   file_shm_map,
                                   file_shm_lock,
                                   file_shm_barrier,
                                   file_shm_unmap,
                                   file_fetch,
                                   file_unfetch};
    g_vfs.iVersion = g_real->iVersion;
    g_vfs.szOsFile = static_cast<int>(kRealOffset) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = kLogVfsName;
    g_vfs.xOpen = vfs_open;
    g_vfs.xDelete = vfs_delete;
    g_vfs.xAccess = vfs_access;
    g_vfs.xFullPathname = vfs_full_pathname;
    g_vfs.xDlOpen = vfs_dl_open;
    g_vfs.xDlError = vfs_dl_error;
    g_vfs.xDlSym = vfs_dl_sym;
    g_vfs.xDlClose = vfs_dl_close;
    g_vfs.xRandomness = vfs_randomness;
    g_vfs.xSleep = vfs_sleep;
    g_vfs.xCurrentTime = vfs_current_time;
    g_vfs.xGetLastError = vfs_get_last_error;
    if (g_real->iVersion >= 2) g_vfs.xCurrentTimeInt64 = vfs_current_time_int64;
    if (g_real->iVersion >= 3) {
      g_vfs.xSetSystemCall = vfs_set_system_call;
      g_vfs.xGetSystemCall = vfs_get_system_call;
      g_vfs.xNextSystemCall = vfs_next_system_call;
    }
    return sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  }();
  return registered;
}

LogSync::~LogSync() { ::close(fd_); }

namespace {

// fdatasync of `fd`, with the text of its failure.
std::expected<void, std::string> sync_descriptor(int fd) {
  if (::fdatasync(fd) != 0) {
    return std::unexpected("write-ahead log sync failed: " +
                           std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

}  // namespace

LogSync::LogSync(int fd, dev_t dev, ino_t ino, std::shared_ptr<UnsyncedWrites> unsynced)
    : fd_(fd), dev_(dev), ino_(ino), unsynced_(std::move(unsynced)) {}

std::expected<void, std::string> LogSync::sync() const {
  if (!unsynced_) return sync_descriptor(fd_);
  return unsynced_->sync_serially([this] { return sync_descriptor(fd_); });
}

std::optional<std::string> LogSync::failure() const {
  return unsynced_ ? unsynced_->failure() : std::nullopt;
}

std::shared_ptr<const LogSync> LogFileAccess::log_sync(sqlite3* db) {
  File* f = log_file_of(db);
  if (f == nullptr || f->sync_fd < 0) return nullptr;
  const int fd = ::fcntl(f->sync_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::shared_ptr<const LogSync>(new LogSync(fd, f->dev, f->ino, f->unsynced));
}

std::expected<void, std::string> LogFileAccess::rewrite_unsynced(sqlite3* db) {
  File* f = log_file_of(db);
  if (f == nullptr || !f->unsynced || f->sync_fd < 0) {
    return std::unexpected(std::string("the write-ahead log is not open through the log VFS"));
  }
  if (const int rc = flush(f); rc != SQLITE_OK) {
    return std::unexpected(std::string(sqlite3_errstr(rc)));
  }
  auto rewritten = f->unsynced->rewrite(
      [f](const char* data, size_t size, sqlite3_int64 offset) {
        return write_pieces(f, data, size, offset);
      },
      [f](sqlite3_int64 size) { return real_methods(f).xTruncate(f->real, size); },
      [f]() -> std::expected<void, std::string> {
        // Through both descriptions of the file: each reports a failed write-back once, so
        // neither may still hold one that the other already reported.
        if (auto synced = engine_outcome(real_methods(f).xSync(f->real, SQLITE_SYNC_NORMAL));
            !synced) {
          return synced;
        }
        return sync_descriptor(f->sync_fd);
      });
  if (rewritten) ++f->counts.rewrites;
  return rewritten;
}

bool LogFileAccess::leave_next_sync(sqlite3* db, const LogSync& sync) {
  File* f = log_file_of(db);
  if (f == nullptr || f->sync_fd < 0 || f->dev != sync.dev_ || f->ino != sync.ino_) return false;
  f->leave_next = true;
  f->left = false;
  return true;
}

bool LogFileAccess::take_left_sync(sqlite3* db) {
  File* f = log_file_of(db);
  if (f == nullptr) return false;
  const bool left = f->left;
  f->leave_next = false;
  f->left = false;
  return left;
}

bool LogFileAccess::gather_appends(sqlite3* db, bool gather) {
  File* f = log_file_of(db);
  if (f == nullptr) return false;
  f->gather = gather;
  return gather || flush(f) == SQLITE_OK;
}

bool LogFileAccess::powersafe_overwrite(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return false;
  }
  return (file->pMethods->xDeviceCharacteristics(file) & SQLITE_IOCAP_POWERSAFE_OVERWRITE) != 0;
}

LogSyncCounts LogFileAccess::counts(sqlite3* db) {
  File* log = log_file_of(db);
  LogSyncCounts counts = log != nullptr ? log->counts : LogSyncCounts{};
  if (log != nullptr && log->unsynced) {
    counts.syncs_waited = log->unsynced->waited();
    std::tie(counts.unsynced_bytes, counts.unsynced_room) = log->unsynced->kept();
  }
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
      file != nullptr && file->pMethods == &g_methods) {
    counts.restarts_deferred = as_file(file)->counts.restarts_deferred;
  }
  return counts;
}

}  // namespace quor::store
