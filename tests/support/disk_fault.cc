/*
 * Injects disk faults under SQLite by rewriting the unix VFS's table of system calls. install()
 * puts wrappers in place of six read and write entries and keeps the originals in the g_ pointers.
 * Each wrapper resolves its descriptor through /proc/self/fd. When the path lies under g_folder
 * and a fault is set, the wrapper fails with that errno or cuts the read to nothing; otherwise it
 * forwards to the original. fail_writes, fail_reads and shorten_reads set the folder and switch a
 * fault on, and heal switches all three off. Every call checks the flags, so a change applies from
 * the next call without reopening anything.
 */
#include "support/disk_fault.h"

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace quor::test_support {
namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Call = ssize_t (*)(int, const void*, size_t, off64_t);
using ReadCall = ssize_t (*)(int, void*, size_t);
using PreadCall = ssize_t (*)(int, void*, size_t, off_t);
using Pread64Call = ssize_t (*)(int, void*, size_t, off64_t);

// Set by install(). A pointer stays null when the VFS lacks that call, and then its wrapper is
// never installed, so it is never called through null.
WriteCall g_write = nullptr;
PwriteCall g_pwrite = nullptr;
Pwrite64Call g_pwrite64 = nullptr;
ReadCall g_read = nullptr;
PreadCall g_pread = nullptr;
Pread64Call g_pread64 = nullptr;

std::atomic<int> g_write_error{0};  // 0: writes succeed
std::atomic<int> g_read_error{0};   // 0: reads succeed
std::atomic<bool> g_short_reads{false};
std::atomic<long> g_refused{0};
// One folder serves all three faults: a later fail_reads with another folder also moves the write
// fault.
std::mutex g_folder_mutex;
std::string g_folder;  // guarded by g_folder_mutex

// Whether `fd` is a file under the folder of the fault.
bool under_folder(int fd) {
  // "/proc/self/fd/" plus any int fits in 64 bytes.
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  // readlink writes no terminating NUL, so the path is built from the returned length.
  const ssize_t size = ::readlink(link, target, sizeof target);
  if (size <= 0) return false;
  const std::string path(target, static_cast<size_t>(size));
  std::lock_guard lock(g_folder_mutex);
  // The trailing "/" keeps folder "/tmp/db" from matching "/tmp/db2/x". readlink gives a resolved
  // path, which is why set_folder canonicalises.
  return path.starts_with(g_folder + "/");
}

// Whether a call on `fd` must fail now with `error` (0: it must not); sets errno when it must.
bool refuse(int fd, int error) {
  // The error is tested first, so with no fault set no readlink is made.
  if (error == 0 || !under_folder(fd)) return false;
  g_refused.fetch_add(1);
  errno = error;
  return true;
}
bool refuse_write(int fd) { return refuse(fd, g_write_error.load()); }
bool refuse_read(int fd) { return refuse(fd, g_read_error.load()); }
// 0 (the end of the file) when reads of `fd` are cut short now, else `size`. (The engine asks
// again for the rest of a read that returned less, until one returns nothing.)
size_t read_size(int fd, size_t size) {
  // The original is still called, but with size 0, so the wrapper returns 0 and the engine sees
  // the end of the file.
  if (!g_short_reads.load() || !under_folder(fd)) return size;
  g_refused.fetch_add(1);
  return 0;
}

ssize_t faulty_write(int fd, const void* data, size_t size) {
  return refuse_write(fd) ? -1 : g_write(fd, data, size);
}
ssize_t faulty_pwrite(int fd, const void* data, size_t size, off_t offset) {
  return refuse_write(fd) ? -1 : g_pwrite(fd, data, size, offset);
}
ssize_t faulty_pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  return refuse_write(fd) ? -1 : g_pwrite64(fd, data, size, offset);
}
ssize_t faulty_read(int fd, void* data, size_t size) {
  // A read error takes precedence: refuse_read is checked before read_size.
  return refuse_read(fd) ? -1 : g_read(fd, data, read_size(fd, size));
}
ssize_t faulty_pread(int fd, void* data, size_t size, off_t offset) {
  return refuse_read(fd) ? -1 : g_pread(fd, data, read_size(fd, size), offset);
}
ssize_t faulty_pread64(int fd, void* data, size_t size, off64_t offset) {
  return refuse_read(fd) ? -1 : g_pread64(fd, data, read_size(fd, size), offset);
}

template <class Call>
void swap_in(sqlite3_vfs* vfs, const char* name, Call& original, Call replacement) {
  // Reads the table's current entry, which install's call_once guarantees is the original.
  original = reinterpret_cast<Call>(vfs->xGetSystemCall(vfs, name));
  if (original != nullptr) {
    vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement));
  }
}

void set_folder(const std::string& folder) {
  std::error_code ec;
  const auto canonical = std::filesystem::canonical(folder, ec);
  std::lock_guard lock(g_folder_mutex);
  // canonical fails for a folder that does not exist. The path is then kept as given and only
  // matches if it is already in resolved form.
  g_folder = ec ? folder : canonical.string();
}

}  // namespace

void DiskFault::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    // A VFS below version 3 has no xSetSystemCall, so nothing is swapped and no fault ever
    // applies.
    if (vfs == nullptr || vfs->iVersion < 3) return;
    swap_in(vfs, "write", g_write, &faulty_write);
    swap_in(vfs, "pwrite", g_pwrite, &faulty_pwrite);
    swap_in(vfs, "pwrite64", g_pwrite64, &faulty_pwrite64);
    swap_in(vfs, "read", g_read, &faulty_read);
    swap_in(vfs, "pread", g_pread, &faulty_pread);
    swap_in(vfs, "pread64", g_pread64, &faulty_pread64);
  });
}

void DiskFault::fail_writes(const std::string& folder, int error) {
  set_folder(folder);
  g_write_error.store(error);
}

void DiskFault::fail_reads(const std::string& folder, int error) {
  set_folder(folder);
  g_read_error.store(error);
}

void DiskFault::shorten_reads(const std::string& folder) {
  set_folder(folder);
  g_short_reads.store(true);
}

// The folder and the refused count are left as they are.
void DiskFault::heal() {
  g_write_error.store(0);
  g_read_error.store(0);
  g_short_reads.store(false);
}

// Counts failed calls and shortened reads together, since the process started; heal does not reset
// it.
long DiskFault::refused() { return g_refused.load(); }

}  // namespace quor::test_support
