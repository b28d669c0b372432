#pragma once

#include <functional>

// Failing the gateway's own syncs of its write-ahead log, in-process. Only for a test binary
// linked with -Wl,--wrap=fdatasync (tests/CMakeLists.txt): the wrap reaches every fdatasync
// of the gateway's code (the log syncer's) and none of the SQLite library's own.
namespace quor::test_support {

// From now on every such fdatasync fails with `error` (an errno value, EIO say); 0 lets them
// sync again.
void fail_log_syncs(int error);
// How many syncs failed so far.
long failed_log_syncs();

// From now on every such fdatasync (unless fail_log_syncs fails it) is `stand_in` of the
// descriptor, which returns what fdatasync would and sets errno; an empty function gives the
// system's own again. Set and cleared while no such sync runs.
void replace_log_syncs(std::function<int(int fd)> stand_in);
// The system's fdatasync, for a stand-in that syncs.
int system_fdatasync(int fd);

}  // namespace quor::test_support
