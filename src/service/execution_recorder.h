#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>
#include <thread>

#include "service/services.h"

// The thread that records the GitHub writes kept in services.unrecorded_writes once the store
// answers, named "quor-record" and owned by the process object. A newly kept write is tried
// after util::RetryDelay's first delay, and again on its doubling schedule while the store still
// refuses, also when no request comes; an attempt whose review holds its claim is left to that
// review.
namespace quor::service {

// One round: each write waiting to be recorded is tried once. True while some still wait.
bool record_kept_writes(Services& services);

class ExecutionRecorder {
 public:
  // Starts the thread; the error "execution recorder thread" when the system cannot create it.
  static std::expected<std::unique_ptr<ExecutionRecorder>, std::string> start(Services& services);
  // Stops and joins; a round in hand is finished first.
  ~ExecutionRecorder();
  ExecutionRecorder(const ExecutionRecorder&) = delete;
  ExecutionRecorder& operator=(const ExecutionRecorder&) = delete;

 private:
  explicit ExecutionRecorder(Services& services) : services_(services) {}
  Services& services_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace quor::service
