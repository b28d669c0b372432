#pragma once

// Holding the group committer in tests: pieces queued behind a held piece form the next group,
// in the order they were queued, whatever the machine's load.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <latch>
#include <thread>

#include "runtime/shared_runtime.h"

namespace quor::runtime::testing {

// A piece that holds the committer from construction (it returns once the committer runs it)
// until release() or destruction.
class GroupCommitHold {
 public:
  explicit GroupCommitHold(const SharedRuntime& runtime)
      : thread_([this, &runtime] {
          (void)runtime.with_group_commit([this](Runtime&) {
            running_ = true;
            running_.notify_all();
            held_.wait();
            return 0;
          });
        }) {
    running_.wait(false);
  }
  GroupCommitHold(const GroupCommitHold&) = delete;
  GroupCommitHold& operator=(const GroupCommitHold&) = delete;
  ~GroupCommitHold() { release(); }

  void release() {
    if (!thread_.joinable()) return;
    held_.count_down();
    thread_.join();
  }

 private:
  std::atomic<bool> running_{false};
  std::latch held_{1};
  std::thread thread_;
};

// Returns once `n` pieces are queued behind a held group; work that waited for the lock instead
// would never be counted, and the ceiling is for such a build.
inline void wait_until_queued(const SharedRuntime& runtime, size_t n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (runtime.queued_pieces() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(runtime.queued_pieces(), n);
}

}  // namespace quor::runtime::testing
