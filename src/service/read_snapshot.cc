/*
 * Begins a database read snapshot at a moment when the runtime lock is held, so it sees a state
 * between operations, and ends it by rolling back.
 */
#include "service/read_snapshot.h"

#include <utility>

namespace quor::service {

store::Result<ReadSnapshot> ReadSnapshot::begin(const runtime::SharedRuntime& runtime,
                                                store::Store& reader, const Options& options) {
  // The result is discarded: a failed copy does not stop the snapshot. The second copy, under the
  // lock, takes what was committed between the two.
  if (options.copy_log_first) (void)reader.checkpoint_log();
  auto guard = runtime.lock();
  if (options.copy_log_first) (void)reader.checkpoint_log();
  if (options.refuse_if_not_durable && guard.durability_failure()) {
    return std::unexpected(*guard.durability_failure());
  }
  auto begun = reader.begin_read_snapshot();
  if (!begun) return std::unexpected(begun.error());
  ReadSnapshot snapshot(std::move(*begun));
  if (options.at_moment) options.at_moment(*guard);
  return snapshot;
}

void ReadSnapshot::end() {
  if (transaction_) transaction_->rollback();
  transaction_.reset();
}

}  // namespace quor::service
