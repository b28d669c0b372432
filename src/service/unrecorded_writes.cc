/*
 * Holds a mutex-guarded table of writes keyed by attempt id. keep adds or replaces an entry and
 * raises a flag that wait_for_kept consumes. recorded attaches the execution chain and empties the
 * envelope. unrecorded lists the entries still without an execution chain, and drop removes an
 * entry.
 */
#include "service/unrecorded_writes.h"

#include <utility>

namespace quor::service {

void UnrecordedWrites::keep(const std::string& attempt_id, Write write) {
  {
    std::lock_guard lock(mutex_);
    // A second keep for the same attempt replaces the earlier entry whole, so an execution already
    // recorded on it is lost unless the new write carries one.
    writes_.insert_or_assign(attempt_id, std::move(write));
    kept_since_wait_ = true;
  }
  // Notified after the lock is released; the flag was set under the lock, so a waiter that checks
  // it later still sees it.
  changed_.notify_all();
}

std::optional<UnrecordedWrites::Write> UnrecordedWrites::find(std::string_view attempt_id) const {
  std::lock_guard lock(mutex_);
  const auto it = writes_.find(attempt_id);
  if (it == writes_.end()) return std::nullopt;
  return it->second;
}

void UnrecordedWrites::recorded(std::string_view attempt_id, records::ReceiptChain execution) {
  std::lock_guard lock(mutex_);
  const auto it = writes_.find(attempt_id);
  // An attempt that was never kept or was already dropped is ignored.
  if (it == writes_.end()) return;
  it->second.execution = std::move(execution);
  it->second.envelope = records::CanonicalActionEnvelope{};
}

void UnrecordedWrites::drop(std::string_view attempt_id) {
  std::lock_guard lock(mutex_);
  if (const auto it = writes_.find(attempt_id); it != writes_.end()) writes_.erase(it);
}

std::vector<std::string> UnrecordedWrites::unrecorded() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [id, write] : writes_) {
    if (!write.execution) out.push_back(id);
  }
  return out;
}

bool UnrecordedWrites::wait_for_kept(std::chrono::steady_clock::time_point until,
                                     const std::atomic<bool>& stop) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, until, [&] { return stop || kept_since_wait_; });
  // The flag is read and cleared together. A keep that comes while no thread waits makes the next
  // call return true at once. A wake by stop or a timeout with no keep returns false.
  return std::exchange(kept_since_wait_, false);
}

void UnrecordedWrites::wake() {
  // Taken so that a waiter between its check of the flag and its wait is not missed.
  { std::lock_guard lock(mutex_); }
  changed_.notify_all();
}

}  // namespace quor::service
