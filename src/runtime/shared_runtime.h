#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "runtime/runtime.h"

namespace quor::govern {

// The one lock around the process's Runtime, shared by the HTTP handlers, the watch thread and
// start-up; copies share the same Runtime. The lock never poisons: it is released by RAII when
// an exception leaves a holder, and the next holder finds the Runtime as the last completed
// store transaction left it.
class SharedRuntime {
 public:
  explicit SharedRuntime(Runtime runtime) : state_(std::make_shared<State>(std::move(runtime))) {}

  // Exclusive access for the life of the guard.
  class Guard {
   public:
    Runtime& operator*() const { return *runtime_; }
    Runtime* operator->() const { return runtime_; }

   private:
    friend class SharedRuntime;
    Guard(std::mutex& mutex, Runtime& runtime) : lock_(mutex), runtime_(&runtime) {}
    std::unique_lock<std::mutex> lock_;
    Runtime* runtime_;
  };

  Guard lock() const { return Guard(state_->mutex, state_->runtime); }

  // Runs f(Runtime&) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) const {
    Guard guard = lock();
    return std::forward<F>(f)(*guard);
  }

 private:
  struct State {
    explicit State(Runtime r) : runtime(std::move(r)) {}
    std::mutex mutex;
    Runtime runtime;
  };
  std::shared_ptr<State> state_;
};

}  // namespace quor::govern
