#pragma once

#include <string>

// A full disk for the SQLite files under one folder, in-process: the platform VFS's write
// system calls (write, pwrite, pwrite64, swapped in through sqlite3_vfs xSetSystemCall) fail
// with ENOSPC for a file under the folder while the disk is "full". Every other write, and
// every write while it is not full, goes to the system as before.
namespace quor::test_support {

class FullDisk {
 public:
  // Swaps the calls in (once per process; before the stores under test are opened, so that no
  // thread is inside a write while they are swapped).
  static void install();
  // From now on writes to files under `folder` fail with ENOSPC.
  static void fill(const std::string& folder);
  // Writes succeed again.
  static void free_space();
  // How many writes were refused so far.
  static long refused();
};

}  // namespace quor::test_support
