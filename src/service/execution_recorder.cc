/*
 * Runs a background thread that retries recording kept GitHub writes. run_recorder waits on
 * services.unrecorded_writes and wakes when a write is newly kept, when its retry time comes, or
 * after kIdle. It then calls record_kept_writes for one round, which reports whether any write
 * still waits, so the loop backs off by util::RetryDelay or resets it. The destructor sets the
 * stop flag, wakes the waiter and joins, so the loop sees the flag without waiting out its
 * timeout.
 */
#include "service/execution_recorder.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <system_error>

#include "service/reviews.h"
#include "util/log.h"
#include "util/retry_delay.h"

namespace quor::service {
namespace {

using Clock = std::chrono::steady_clock;

// How long the thread sleeps when nothing waits; a kept write wakes it at once.
constexpr std::chrono::minutes kIdle{10};

void run_recorder(Services& services, const std::atomic<bool>& stop) {
  UnrecordedWrites& writes = services.unrecorded_writes;
  util::RetryDelay delay;
  // Writes kept before the thread started are tried at once.
  bool waiting = !writes.unrecorded().empty();
  Clock::time_point retry_at = Clock::now();
  while (!stop) {
    // While writes wait, the sleep ends at retry_at; otherwise it ends after kIdle. A true answer
    // means a write was newly kept.
    if (writes.wait_for_kept(waiting ? retry_at : Clock::now() + kIdle, stop)) {
      // A write newly kept: tried after the shortest delay.
      delay.reset();
      retry_at = Clock::now() + delay.next();
      waiting = true;
      continue;
    }
    // A wake or a timeout before retry_at loops back, so the while condition sees a stop set by
    // the destructor.
    if (!waiting || Clock::now() < retry_at) continue;
    waiting = record_kept_writes(services);
    if (waiting) {
      retry_at = Clock::now() + delay.next();
    } else {
      delay.reset();
    }
  }
}

}  // namespace

bool record_kept_writes(Services& services) {
  bool left = false;
  for (const std::string& attempt_id : services.unrecorded_writes.unrecorded()) {
    // An attempt whose claim is held elsewhere is not touched this round.
    auto claim = services.claims.try_claim(attempt_id);
    if (!claim) {
      left = true;  // its review records it, or leaves it kept for the next round
      continue;
    }
    auto kept = services.unrecorded_writes.find(attempt_id);
    // A write no longer kept, or already carrying its execution, needs nothing more.
    if (!kept || kept->execution) continue;
    auto executed = record_kept_write(services, attempt_id, *kept);
    if (executed) {
      util::log_line("GitHub write of attempt " + attempt_id + " recorded as executed");
    } else if (services.unrecorded_writes.find(attempt_id)) {
      left = true;
    } else {
      util::log_line("GitHub write of attempt " + attempt_id +
                     " cannot be recorded: " + executed.error().message);
    }
  }
  return left;
}

std::expected<std::unique_ptr<ExecutionRecorder>, std::string> ExecutionRecorder::start(
    Services& services) {
  std::unique_ptr<ExecutionRecorder> recorder(new ExecutionRecorder(services));
  try {
    // Both captures are references, and they outlive the thread because the destructor joins it
    // before any member is destroyed.
    recorder->thread_ = std::thread([&services, &stop = recorder->stop_] {
      ::pthread_setname_np(::pthread_self(), "quor-record");
      try {
        run_recorder(services, stop);
      } catch (const std::exception& error) {
        util::log_line(std::string("execution recorder failed: ") + error.what());
      }
    });
  } catch (const std::system_error&) {
    // Here thread_ was never started, so the recorder's destructor finds it not joinable and
    // returns.
    return std::unexpected(std::string("execution recorder thread"));
  }
  return recorder;
}

ExecutionRecorder::~ExecutionRecorder() {
  stop_ = true;
  services_.unrecorded_writes.wake();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quor::service
