#pragma once

#include <string>

// Faults of the disk under the SQLite files of one folder, in-process: the platform VFS's write
// and read system calls (write, pwrite, pwrite64, read, pread, pread64, swapped in through
// sqlite3_vfs xSetSystemCall) fail with a chosen error for a file under the folder while the
// fault lasts. Every other call, and every call while there is no fault, goes to the system as
// before.
namespace quor::test_support {

class DiskFault {
 public:
  // Swaps the calls in (once per process; before the stores under test are opened, so that no
  // thread is inside a write while they are swapped).
  static void install();
  // From now on writes to files under `folder` fail with `error`: ENOSPC a full disk, EROFS a
  // file system turned read-only, EIO a failing disk.
  static void fail_writes(const std::string& folder, int error);
  // From now on reads of files under `folder` fail with `error` (writes as set by fail_writes):
  // EIO a failing disk (which the engine reports as a damaged page), ETIMEDOUT a network file
  // system that does not answer.
  static void fail_reads(const std::string& folder, int error);
  // From now on reads of files under `folder` find the end of the file at once (a short read,
  // which the engine fills with zeros and may take for a damaged page).
  static void shorten_reads(const std::string& folder);
  // Every call succeeds again.
  static void heal();
  // How many calls failed so far.
  static long refused();
};

}  // namespace quor::test_support
