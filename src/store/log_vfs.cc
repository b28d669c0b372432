#include "store/log_vfs.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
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
// The largest single write the platform VFS takes (it keeps 17 bits of a write's size).
constexpr size_t kMaxWrite = 96 * 1024;

sqlite3_vfs* g_real = nullptr;  // the default VFS, set once by register_log_vfs
sqlite3_vfs g_vfs{};
sqlite3_io_methods g_methods{};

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
  bool header_since_sync = false;  // a log header was written and not yet synced
  bool leave_next = false;         // leave the next commit sync to the caller
  bool left = false;               // a commit sync was left since leave_next was set
  bool gather = false;             // appends are gathered (LogFileAccess::gather_appends)
  LogSyncCounts counts;
  // Database files only (the shared-memory index is reached through them).
  bool engine_checkpointing = false;  // the engine holds the checkpoint lock through this file
  bool guarding_restart = false;      // we hold it while the engine restarts the log
  std::vector<char> buffer;           // gathered appends, starting at buffer_offset
  sqlite3_int64 buffer_offset = 0;
};

constexpr size_t kRealOffset = (sizeof(File) + 15) & ~size_t{15};

File* as_file(sqlite3_file* file) { return reinterpret_cast<File*>(file); }
const sqlite3_io_methods& real_methods(File* f) { return *f->real->pMethods; }

int flush(File* f) {
  int rc = SQLITE_OK;
  for (size_t done = 0; done < f->buffer.size() && rc == SQLITE_OK; done += kMaxWrite) {
    const size_t size = std::min(kMaxWrite, f->buffer.size() - done);
    rc = real_methods(f).xWrite(f->real, f->buffer.data() + done, static_cast<int>(size),
                                f->buffer_offset + static_cast<sqlite3_int64>(done));
  }
  f->buffer.clear();
  return rc;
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
    return real_methods(f).xWrite(f->real, data, amount, offset);
  }
  if (f->header_since_sync) ++f->counts.writes_before_header_sync;
  if (!f->gather) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
    return real_methods(f).xWrite(f->real, data, amount, offset);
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
  if (f->is_log) {
    if (const int rc = flush(f); rc != SQLITE_OK) return rc;
  }
  return real_methods(f).xTruncate(f->real, size);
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
  const int rc = real_methods(f).xSync(f->real, flags);
  ++f->counts.by_engine;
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

std::expected<void, std::string> LogSync::sync() const {
  if (::fdatasync(fd_) != 0) {
    return std::unexpected("write-ahead log sync failed: " +
                           std::error_code(errno, std::generic_category()).message());
  }
  return {};
}

std::shared_ptr<const LogSync> LogFileAccess::log_sync(sqlite3* db) {
  File* f = log_file_of(db);
  if (f == nullptr || f->sync_fd < 0) return nullptr;
  const int fd = ::fcntl(f->sync_fd, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  return std::shared_ptr<const LogSync>(new LogSync(fd, f->dev, f->ino));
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
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) == SQLITE_OK &&
      file != nullptr && file->pMethods == &g_methods) {
    counts.restarts_deferred = as_file(file)->counts.restarts_deferred;
  }
  return counts;
}

}  // namespace quor::store
