#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "records/chain.h"
#include "records/envelope.h"

// Approved writes that GitHub took but whose execution record the store did not take. Each is
// kept in memory with GitHub's result, so that no later step writes it again or rejects it, and
// is recorded as soon as the store answers: by the next approval of the attempt, or by the
// recording thread (ExecutionRecorder), which tries on the schedule of util::RetryDelay. Across a
// restart the attempt's durable marker (Runtime::begin_github_write) stands for it instead: the
// next approval looks on GitHub before it writes.
//
// Threads: any; one mutex guards the table. An attempt's claim (AttemptClaims) keeps its
// approval and the recording thread from recording it both at once.
namespace quor::service {

class UnrecordedWrites {
 public:
  struct Write {
    records::CanonicalActionEnvelope envelope;       // as approved and written
    records::ReceiptChain review;                    // the approved chain
    canonical::Json github;                          // GitHub's result
    std::optional<records::ReceiptChain> execution;  // once recorded
  };

  // Keeps `write` of `attempt_id` (not yet recorded) and wakes the recording thread.
  void keep(const std::string& attempt_id, Write write);
  // The write kept for the attempt, recorded or not.
  std::optional<Write> find(std::string_view attempt_id) const;
  // The write was recorded with `execution`: it stays, to answer a later approval with it, but
  // its envelope is let go.
  void recorded(std::string_view attempt_id, records::ReceiptChain execution);
  // It cannot be recorded any more (its hold is gone).
  void drop(std::string_view attempt_id);
  // The attempts whose writes wait to be recorded.
  std::vector<std::string> unrecorded() const;

  // For the recording thread: waits until a write is kept after the last call, `until` passes,
  // or `stop` is set (and wake() called after). True when a write was kept.
  bool wait_for_kept(std::chrono::steady_clock::time_point until, const std::atomic<bool>& stop);
  // Wakes the waiting thread to read its stop flag again.
  void wake();

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, Write, std::less<>> writes_;  // guarded by mutex_
  bool kept_since_wait_ = false;                      // guarded by mutex_
};

}  // namespace quor::service
