#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "runtime/runtime.h"

namespace quor::govern {

// The one lock around the process's Runtime, shared by the HTTP handlers, the watch thread and
// start-up; copies share the same Runtime. The lock never poisons: it is released by RAII when
// an exception leaves a holder, and the next holder finds the Runtime as the last completed
// store transaction left it.
//
// Group commit: decisions taken through with_group_commit() while others queue for the lock
// share one store transaction, committed by the last of them to hold the lock, so several
// decisions cost one durable commit. Each one still runs alone under the lock, and each one's
// writes stay in a savepoint of their own. A caller learns of its commit before it answers.
class SharedRuntime {
  struct State;

 public:
  explicit SharedRuntime(Runtime runtime);

  // Exclusive access for the life of the guard. An open group transaction is committed first,
  // so ordinary holders never run inside one.
  class Guard {
   public:
    Runtime& operator*() const;
    Runtime* operator->() const;

   private:
    friend class SharedRuntime;
    explicit Guard(State& state);
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };

  Guard lock() const { return Guard(*state_); }

  // Runs f(Runtime&) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) const {
    Guard guard = lock();
    return std::forward<F>(f)(*guard);
  }

  // Runs f(Runtime&) under the lock inside the current group transaction and returns its
  // result once that transaction has been committed, together with the commit's error text
  // when it failed (then nothing f wrote was kept).
  template <class F>
  auto with_group_commit(F&& f) const
      -> std::pair<std::invoke_result_t<F&, Runtime&>, std::optional<std::string>>;

 private:
  static constexpr size_t kMaxGroup = 64;

  // How a group's commit ended; shared by its members.
  struct GroupOutcome {
    bool done = false;  // guarded by State::done_mutex
    std::optional<std::string> error;
  };

  struct State {
    explicit State(Runtime r) : runtime(std::move(r)) {}

    // Commits the open group transaction, if any; the caller holds `mutex`.
    void commit_group();

    std::mutex mutex;
    Runtime runtime;
    std::atomic<int> queued{0};  // group callers waiting for `mutex`
    std::optional<store::Store::Transaction> group;
    std::shared_ptr<GroupOutcome> outcome;  // of the open group
    size_t group_size = 0;

    std::mutex done_mutex;
    std::condition_variable done;
  };
  std::shared_ptr<State> state_;
};

inline SharedRuntime::SharedRuntime(Runtime runtime)
    : state_(std::make_shared<State>(std::move(runtime))) {}

inline SharedRuntime::Guard::Guard(State& state) : lock_(state.mutex), state_(&state) {
  state.commit_group();
}
inline Runtime& SharedRuntime::Guard::operator*() const { return state_->runtime; }
inline Runtime* SharedRuntime::Guard::operator->() const { return &state_->runtime; }

inline void SharedRuntime::State::commit_group() {
  if (!group) return;
  auto committed = group->commit();
  group.reset();
  {
    std::lock_guard lock(done_mutex);
    outcome->done = true;
    if (!committed) outcome->error = committed.error();
  }
  outcome.reset();
  done.notify_all();
}

template <class F>
auto SharedRuntime::with_group_commit(F&& f) const
    -> std::pair<std::invoke_result_t<F&, Runtime&>, std::optional<std::string>> {
  State& state = *state_;
  state.queued.fetch_add(1);
  std::unique_lock lock(state.mutex);
  state.queued.fetch_sub(1);
  if (!state.group) {
    auto begun = state.runtime.store().begin_transaction();
    if (!begun) return {f(state.runtime), std::nullopt};  // no group: f commits on its own
    state.group.emplace(std::move(*begun));
    state.outcome = std::make_shared<GroupOutcome>();
    state.group_size = 0;
  }
  const std::shared_ptr<GroupOutcome> mine = state.outcome;
  const auto last_member = [&] {
    return state.queued.load() == 0 || ++state.group_size >= kMaxGroup;
  };
  std::optional<std::invoke_result_t<F&, Runtime&>> result;
  try {
    result.emplace(f(state.runtime));
  } catch (...) {
    // The group must not wait for a member that is gone.
    if (last_member()) state.commit_group();
    throw;
  }
  if (last_member()) {
    state.commit_group();
    return {std::move(*result), mine->error};
  }
  lock.unlock();
  // A later member commits the group; it cannot stay open, because every holder of the lock
  // either joins it (and the last one commits) or commits it before anything else.
  std::unique_lock done_lock(state.done_mutex);
  state.done.wait(done_lock, [&] { return mine->done; });
  return {std::move(*result), mine->error};
}

}  // namespace quor::govern
