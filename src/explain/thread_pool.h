#pragma once

#include <condition_variable>
#include <cstddef>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quor::explain {

// A fixed set of worker threads for the arithmetic of one forward pass. Workers sleep on a
// condition variable between jobs (no spinning). A job is split into numbered tasks; each
// task writes only its own outputs, so results depend neither on which thread ran a task nor
// on the number of threads. The calling thread works on the job too. One job at a time.
class ThreadPool {
 public:
  // threads >= 1 counts the caller: threads - 1 workers are started.
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  size_t threads() const { return workers_.size() + 1; }

  // Runs task(i) for every i < count and returns when all have finished. An exception thrown
  // by a task becomes the job's error (the first one; the other tasks still run).
  std::expected<void, std::string> run(size_t count, const std::function<void(size_t)>& task);

 private:
  void work_loop();
  void drain();

  std::vector<std::thread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // Job state, guarded by mutex_ except where noted.
  const std::function<void(size_t)>* task_ = nullptr;
  size_t count_ = 0;
  size_t next_ = 0;      // next task to hand out
  size_t finished_ = 0;  // tasks done
  uint64_t generation_ = 0;
  bool stopping_ = false;
  std::string error_;
};

}  // namespace quor::explain
