#pragma once

// A scripted stand-in for the local explanation model: answers by attempt id, a gate that
// holds calls, a record of the calls, and exceptions on demand.

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "explain/model_loader.h"

namespace quor::test_support {

class FakeExplainModel : public explain::ExplainModel {
 public:
  // The answer for an attempt (nothing: the model gives no answer). Unscripted attempts are
  // answered "Explains {id}.".
  void script(const std::string& attempt_id, std::optional<std::string> answer) {
    std::lock_guard lock(mutex_);
    answers_[attempt_id] = std::move(answer);
  }
  // The call for this attempt throws std::runtime_error with `what`.
  void throw_for(const std::string& attempt_id, std::string what) {
    std::lock_guard lock(mutex_);
    throws_[attempt_id] = std::move(what);
  }
  // Calls from now on wait inside explain() until release().
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  // Blocks until `count` calls have begun.
  void wait_for_calls(size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return seen_.size() >= count; });
  }
  size_t calls() const {
    std::lock_guard lock(mutex_);
    return seen_.size();
  }
  // The attempt ids of the calls, in order.
  std::vector<std::string> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // The name of the thread of the last call.
  std::string thread_name() const {
    std::lock_guard lock(mutex_);
    return thread_name_;
  }

  std::optional<std::string> explain(const explain::ExplanationJob& job) override {
    std::unique_lock lock(mutex_);
    seen_.push_back(job.attempt_id);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_name_ = name;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    if (auto thrown = throws_.find(job.attempt_id); thrown != throws_.end()) {
      throw std::runtime_error(thrown->second);
    }
    if (auto answer = answers_.find(job.attempt_id); answer != answers_.end()) {
      return answer->second;
    }
    return "Explains " + job.attempt_id + ".";
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::optional<std::string>> answers_;
  std::map<std::string, std::string> throws_;
  std::vector<std::string> seen_;
  std::string thread_name_;
  bool held_ = false;
};

}  // namespace quor::test_support
