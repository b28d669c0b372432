#include "runtime/shared_runtime.h"

namespace quor::govern {

SharedRuntime::State::~State() {
  {
    std::lock_guard lock(queue_mutex);
    stopping = true;
  }
  queue_ready.notify_one();
  if (committer.joinable()) committer.join();
}

void SharedRuntime::State::submit(GroupTask& task) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mutex);
    // The thread holds a plain pointer: the State outlives it, because ~State joins it.
    if (!committer.joinable()) committer = std::thread([this] { committer_loop(); });
    queue.push_back(&task);
    wake = committer_waiting;
    committer_waiting = false;
  }
  if (wake) queue_ready.notify_one();
}

void SharedRuntime::State::committer_loop() {
  std::vector<GroupTask*> group;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex);
      while (queue.empty() && !stopping) {
        committer_waiting = true;
        queue_ready.wait(lock);
      }
      committer_waiting = false;
      if (queue.empty()) return;  // stopping, and nothing is left to run
      const size_t take = std::min(queue.size(), kMaxGroup);
      group.assign(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
      queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(take));
    }
    {
      std::lock_guard lock(mutex);
      run_group(group);
    }
    // A task lives on its caller's stack: touch none after its release.
    for (GroupTask* task : group) task->done.release();
    group.clear();
  }
}

void SharedRuntime::State::run_group(const std::vector<GroupTask*>& group) {
  const auto run_one = [this](GroupTask& task) {
    try {
      task.run(runtime);
    } catch (...) {
      task.exception = std::current_exception();
    }
  };
  auto begun = runtime.store().begin_transaction();
  if (!begun) {
    // No group: each piece commits on its own.
    for (GroupTask* task : group) run_one(*task);
    return;
  }
  for (GroupTask* task : group) run_one(*task);
  auto committed = begun->commit();
  if (!committed) {
    for (GroupTask* task : group) task->commit_error = committed.error();
  }
}

}  // namespace quor::govern
