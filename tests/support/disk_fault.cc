#include "support/disk_fault.h"

#include <sqlite3.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <mutex>

namespace quor::test_support {
namespace {

using WriteCall = ssize_t (*)(int, const void*, size_t);
using PwriteCall = ssize_t (*)(int, const void*, size_t, off_t);
using Pwrite64Call = ssize_t (*)(int, const void*, size_t, off64_t);

WriteCall g_write = nullptr;
PwriteCall g_pwrite = nullptr;
Pwrite64Call g_pwrite64 = nullptr;

std::atomic<bool> g_full{false};
std::atomic<long> g_refused{0};
std::mutex g_folder_mutex;
std::string g_folder;  // guarded by g_folder_mutex

// Whether a write to `fd` must fail now.
bool refuse(int fd) {
  if (!g_full.load()) return false;
  char link[64];
  char target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t size = ::readlink(link, target, sizeof target);
  if (size <= 0) return false;
  const std::string path(target, static_cast<size_t>(size));
  std::lock_guard lock(g_folder_mutex);
  if (!path.starts_with(g_folder + "/")) return false;
  g_refused.fetch_add(1);
  errno = ENOSPC;
  return true;
}

ssize_t full_write(int fd, const void* data, size_t size) {
  return refuse(fd) ? -1 : g_write(fd, data, size);
}
ssize_t full_pwrite(int fd, const void* data, size_t size, off_t offset) {
  return refuse(fd) ? -1 : g_pwrite(fd, data, size, offset);
}
ssize_t full_pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  return refuse(fd) ? -1 : g_pwrite64(fd, data, size, offset);
}

template <class Call>
void swap_in(sqlite3_vfs* vfs, const char* name, Call& original, Call replacement) {
  original = reinterpret_cast<Call>(vfs->xGetSystemCall(vfs, name));
  if (original != nullptr) {
    vfs->xSetSystemCall(vfs, name, reinterpret_cast<sqlite3_syscall_ptr>(replacement));
  }
}

}  // namespace

void FullDisk::install() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_vfs* vfs = sqlite3_vfs_find("unix");
    if (vfs == nullptr || vfs->iVersion < 3) return;
    swap_in(vfs, "write", g_write, &full_write);
    swap_in(vfs, "pwrite", g_pwrite, &full_pwrite);
    swap_in(vfs, "pwrite64", g_pwrite64, &full_pwrite64);
  });
}

void FullDisk::fill(const std::string& folder) {
  {
    std::error_code ec;
    const auto canonical = std::filesystem::canonical(folder, ec);
    std::lock_guard lock(g_folder_mutex);
    g_folder = ec ? folder : canonical.string();
  }
  g_full.store(true);
}

void FullDisk::free_space() { g_full.store(false); }

long FullDisk::refused() { return g_refused.load(); }

}  // namespace quor::test_support
