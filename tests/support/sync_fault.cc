#include "support/sync_fault.h"

#include <atomic>
#include <cerrno>
#include <utility>

extern "C" int __real_fdatasync(int fd);

namespace {
std::atomic<int> g_error{0};
std::atomic<long> g_failed{0};
std::function<int(int)> g_stand_in;  // changed only while no sync runs
}  // namespace

extern "C" int __wrap_fdatasync(int fd) {
  if (const int error = g_error.load(); error != 0) {
    g_failed.fetch_add(1);
    errno = error;
    return -1;
  }
  if (g_stand_in) return g_stand_in(fd);
  return __real_fdatasync(fd);
}

namespace quor::test_support {

void fail_log_syncs(int error) { g_error.store(error); }
long failed_log_syncs() { return g_failed.load(); }

void replace_log_syncs(std::function<int(int fd)> stand_in) { g_stand_in = std::move(stand_in); }
int system_fdatasync(int fd) { return __real_fdatasync(fd); }

}  // namespace quor::test_support
