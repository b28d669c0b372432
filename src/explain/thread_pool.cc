/*
 * Runs a numbered job on the calling thread plus the worker threads. run publishes the task under
 * the mutex and bumps a generation counter; then the caller and the woken workers all call drain,
 * which hands out indices through next_ until count_ are taken. run returns once finished_ reaches
 * count_, reporting the first task error.
 */
#include "explain/thread_pool.h"

#include <exception>

namespace quor::explain {

ThreadPool::ThreadPool(size_t threads) {
  // Starts at 1 because the caller of run is the remaining thread, so threads of 0 or 1 start no
  // workers.
  for (size_t i = 1; i < threads; ++i) workers_.emplace_back([this] { work_loop(); });
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::expected<void, std::string> ThreadPool::run(size_t count,
                                                 const std::function<void(size_t)>& task) {
  if (count == 0) return {};
  {
    std::lock_guard lock(mutex_);
    task_ = &task;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    error_.clear();
    // A new generation lets each sleeping worker tell this job from the one it last saw.
    ++generation_;
  }
  // A job of one task is done by the caller alone, so no worker is woken.
  if (count > 1) wake_.notify_all();
  drain();
  std::unique_lock lock(mutex_);
  // Waits for tasks still running on workers after drain found no index left.
  done_.wait(lock, [this] { return finished_ == count_; });
  // Cleared so that a worker waking late finds no task and leaves drain at once.
  task_ = nullptr;
  if (!error_.empty()) return std::unexpected(std::move(error_));
  return {};
}

// Takes tasks one at a time until none is left.
void ThreadPool::drain() {
  std::unique_lock lock(mutex_);
  while (task_ != nullptr && next_ < count_) {
    const size_t index = next_++;
    const std::function<void(size_t)>* task = task_;
    lock.unlock();
    std::string failure;
    try {
      (*task)(index);
    } catch (const std::exception& e) {
      failure = e.what();
      if (failure.empty()) failure = "task failed";
    } catch (...) {
      failure = "task failed";
    }
    lock.lock();
    if (!failure.empty() && error_.empty()) error_ = std::move(failure);
    if (++finished_ == count_) done_.notify_all();
  }
}

void ThreadPool::work_loop() {
  uint64_t seen = 0;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    drain();
  }
}

}  // namespace quor::explain
