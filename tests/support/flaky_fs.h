#pragma once

#include <memory>
#include <string>

// A disk whose reads fail on request, for a process that is not this one: the files of folder
// `backing` served at `mount_point` through FUSE by threads of this process. While reads fail,
// every read of a database file (a name ending in ".sqlite") fails with EIO, and the kernel lets
// go of the pages it holds of those files, also where a process has them mapped (as memory
// pressure may), so that the next use of any of them asks the disk. Other files, and every file
// while reads work, pass through unchanged.
//
// Needs root, /dev/fuse and libfuse3; mounted() says whether it is there. This process must not
// map files of the mount itself: a fault on such a page would wait for the threads that serve it.
namespace quor::test_support {

class FlakyFs {
 public:
  FlakyFs(const std::string& backing, const std::string& mount_point);
  // Unmounts (lazily, should a process still hold a file) and stops the serving threads.
  ~FlakyFs();
  FlakyFs(const FlakyFs&) = delete;
  FlakyFs& operator=(const FlakyFs&) = delete;

  bool mounted() const;
  // Why it is not mounted.
  const std::string& error() const;

  // From now on reads of the database files fail; their pages are let go before this returns.
  void fail_reads();
  // Every read is served again.
  void heal();
  // How many reads failed so far.
  long refused() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace quor::test_support
