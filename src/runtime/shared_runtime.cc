#include "runtime/shared_runtime.h"

#include <pthread.h>

#include <cstdio>
#include <span>
#include <system_error>

#include "store/log_vfs.h"

namespace quor::runtime {

SharedRuntime::State::~State() { stop(); }

std::expected<void, std::string> SharedRuntime::State::start() {
  // The threads hold a plain pointer: the State outlives them, because ~State joins them.
  try {
    std::lock_guard lock(sync_mutex);
    if (!syncer.joinable()) {
      syncer_stopping = false;
      syncer = std::thread([this] { syncer_loop(); });
    }
  } catch (const std::system_error& error) {
    // Without a syncer the committer syncs the log itself.
    (void)error;
  }
  try {
    std::lock_guard lock(queue_mutex);
    if (!committer.joinable()) {
      stopping = false;
      committer = std::thread([this] { committer_loop(); });
    }
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("group committer: ") + error.what());
  }
  return {};
}

void SharedRuntime::State::stop() {
  std::thread committer_thread;
  {
    std::lock_guard lock(queue_mutex);
    stopping = true;
    committer_thread = std::move(committer);
  }
  queue_ready.notify_one();
  // The committer runs what is queued before it ends.
  if (committer_thread.joinable()) committer_thread.join();
  std::thread syncer_thread;
  {
    std::lock_guard lock(sync_mutex);
    syncer_stopping = true;
    syncer_thread = std::move(syncer);
  }
  sync_ready.notify_one();
  if (syncer_thread.joinable()) syncer_thread.join();
}

void SharedRuntime::State::submit(GroupTask& task) {
  {
    std::unique_lock lock(queue_mutex);
    if (committer.joinable() && !stopping) {
      queue.push_back(&task);
      const bool wake = committer_waiting;
      committer_waiting = false;
      lock.unlock();
      if (wake) queue_ready.notify_one();
      return;
    }
  }
  // No committer (not started, or stopped): the caller runs its work as a group of one.
  std::vector<GroupTask*> group{&task};
  bool left = false;
  {
    std::lock_guard lock(mutex);
    left = run_group(group);
  }
  if (left) sync_log_for(group);
  task.done.release();
}

size_t SharedRuntime::State::queued_pieces() {
  std::lock_guard lock(queue_mutex);
  return queue.size();
}

void SharedRuntime::State::committer_loop() {
  pthread_setname_np(pthread_self(), "quor-commit");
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
    bool left = false;
    {
      std::lock_guard lock(mutex);
      left = run_group(group);
    }
    if (hand_to_syncer(group, left)) {
      sync_ready.notify_one();
    } else {
      if (left) sync_log_for(group);  // no syncer thread could be started
      // A task lives on its caller's stack: touch none after its release.
      for (GroupTask* task : group) task->done.release();
    }
    group.clear();
  }
}

bool SharedRuntime::State::hand_to_syncer(const std::vector<GroupTask*>& group, bool sync) {
  std::lock_guard lock(sync_mutex);
  if (!syncer.joinable() || syncer_stopping) return false;
  auto& queue = sync ? sync_queue : release_queue;
  queue.insert(queue.end(), group.begin(), group.end());
  return true;
}

void SharedRuntime::State::sync_log_for(const std::vector<GroupTask*>& tasks) {
  // Read before the sync: every commit counted so far wrote its frames before it was counted.
  const uint64_t target = left_syncs.load();
  if (const auto failure = record_sync(target, log_sync->sync())) {
    for (GroupTask* task : tasks) task->commit_error = *failure;
  }
}

void SharedRuntime::State::syncer_loop() {
  pthread_setname_np(pthread_self(), "quor-log-sync");
  std::vector<GroupTask*> groups;
  std::vector<GroupTask*> released;
  for (;;) {
    {
      std::unique_lock lock(sync_mutex);
      sync_ready.wait(lock, [this] {
        return !sync_queue.empty() || !release_queue.empty() || syncer_stopping;
      });
      if (sync_queue.empty() && release_queue.empty()) return;
      groups.swap(sync_queue);
      released.swap(release_queue);
    }
    // A task lives on its caller's stack: touch none after its release.
    for (GroupTask* task : released) task->done.release();
    if (!groups.empty()) sync_log_for(groups);
    for (GroupTask* task : groups) task->done.release();
    groups.clear();
    released.clear();
  }
}

std::optional<store::Error> SharedRuntime::State::record_sync(
    uint64_t target, const std::expected<void, std::string>& result) {
  std::lock_guard lock(sync_mutex);
  // After a failed sync the kernel may have dropped the unwritten pages; a later sync that
  // succeeds proves nothing about them, and later commits build on them. So the first failure
  // stays, and stops every write until the process restarts and the log is recovered.
  if (!result && !sync_failure) {
    sync_failure = store::Error(store::ErrorCode::kIo, result.error());
    if (write_stop) write_stop->stop(*sync_failure);
    std::fprintf(stderr, "%s; every write is refused until the gateway restarts\n",
                 result.error().c_str());
  }
  if (sync_failure) return sync_failure;
  uint64_t known = synced.load();
  while (known < target && !synced.compare_exchange_weak(known, target)) {
  }
  return std::nullopt;
}

std::optional<store::Error> SharedRuntime::State::make_durable() {
  const uint64_t target = left_syncs.load();
  if (synced.load() >= target || !log_sync) return std::nullopt;
  {
    std::lock_guard lock(sync_mutex);
    if (sync_failure) return sync_failure;
  }
  return record_sync(target, log_sync->sync());
}

bool SharedRuntime::State::run_group(const std::vector<GroupTask*>& group) {
  store::Store& store = runtime.store();
  const auto run_one = [this](GroupTask& task) {
    try {
      task.run(runtime);
    } catch (...) {
      task.exception = std::current_exception();
    }
  };
  // Inside the group, each piece in a scope of its own whose end is not waited for: PostgreSQL
  // answers a piece's writes only at the group's next wait, so a write it refuses then undoes
  // that piece (and what followed it, which runs again), and the piece learns of it once the
  // group committed.
  struct Piece {
    uint64_t ticket = 0;  // of the piece's scope (store::Store::unconfirmed_failure)
    size_t offers_from = 0;
    size_t offers_to = 0;  // the explanation jobs it offered, among the group's held ones
  };
  std::vector<Piece> pieces(group.size());
  // The explanation jobs of runs that were undone and ran again.
  std::vector<std::pair<size_t, size_t>> dropped;
  const auto run_in_scope = [&](GroupTask& task, Piece& piece) {
    piece = Piece{};
    task.exception = nullptr;
    task.commit_error.reset();
    piece.offers_from = runtime.held_explanation_offers();
    auto scope = store.begin_unconfirmed();
    run_one(task);
    piece.offers_to = runtime.held_explanation_offers();
    if (!scope) return;          // the group's transaction is lost: the caller sees it
    if (task.exception) return;  // the scope's destructor undoes the piece
    auto released = scope->commit_unconfirmed();
    if (released) {
      piece.ticket = *released;
    } else if (!store.lost_transaction()) {
      task.commit_error = released.error();
    }
  };
  // After a late failure undid the piece of `ticket` and everything sent after it: that piece
  // fails (settle), the pieces after it run again from the index returned.
  const auto rewind = [&](size_t first, size_t next, uint64_t ticket) -> std::optional<size_t> {
    for (size_t i = first; i < next; ++i) {
      if (pieces[i].ticket != ticket) continue;
      for (size_t j = i + 1; j < next; ++j) {
        dropped.emplace_back(pieces[j].offers_from, pieces[j].offers_to);
      }
      return i + 1;
    }
    return std::nullopt;
  };
  // After the group's commit: the pieces undone meanwhile fail with their own error and offer
  // no explanation; the others offer theirs if the commit succeeded.
  const auto settle = [&](size_t first, size_t end, bool committed) {
    std::vector<std::pair<size_t, size_t>> undone = std::move(dropped);
    dropped.clear();
    for (size_t i = first; committed && i < end; ++i) {
      if (auto failure = store.unconfirmed_failure(pieces[i].ticket)) {
        group[i]->commit_error = std::move(*failure);
        undone.emplace_back(pieces[i].offers_from, pieces[i].offers_to);
      }
    }
    runtime.release_explanation_offers(committed, undone);
  };
  // The inputs of every piece's evaluation, read at once and kept for the group (PostgreSQL):
  // the pieces then wait for no read.
  const auto prefetch = [&](size_t first) {
    store.keep_reads();
    std::vector<EvaluationKey> keys;
    for (size_t i = first; i < group.size(); ++i) {
      if (group[i]->reads) keys.push_back(*group[i]->reads);
    }
    if (keys.empty() || store.dialect() != store::Dialect::kPostgres) return;
    // In a scope of its own: a failed read leaves the group's transaction usable.
    auto scope = store.begin_transaction();
    if (!scope) return;
    if (runtime.prefetch_evaluation_inputs(keys)) (void)scope->commit();
  };
  bool left = false;
  size_t next = 0;
  while (next < group.size()) {
    auto begun = store.begin_transaction();
    if (!begun) {
      // No group: each piece commits on its own (and meets the same failure, if it lasts).
      for (; next < group.size(); ++next) run_one(*group[next]);
      return left;
    }
    // The group's explanation jobs wait for its commit: none for an attempt rolled back with it.
    runtime.hold_explanation_offers();
    const size_t first = next;
    prefetch(first);
    std::optional<store::Error> lost = store.lost_transaction();
    const auto go_on_after_undo = [&] {
      const auto from = store.undone_from();
      if (!from) return false;
      if (const auto at = rewind(first, next, *from)) {
        next = *at;
      } else {
        lost = store::Error(std::string(store::kUndoneText));
      }
      return true;
    };
    if (!log_sync) log_sync = store.log_sync();
    std::optional<store::Result<void>> committed;  // without a log sync left
    for (;;) {
      while (next < group.size() && !lost) {
        run_in_scope(*group[next], pieces[next]);
        ++next;
        // A full disk or an I/O error makes the engine roll back the whole transaction, not
        // only the piece that met it: the group ends there and fails with the engine's text,
        // and the pieces not yet run start a new group.
        lost = store.lost_transaction();
        if (!lost) go_on_after_undo();
      }
      if (lost || log_sync) break;
      // A late failure met by the commit leaves the transaction open, the pieces from the
      // failed one on undone: those after it run again.
      committed = begun->commit();
      if (committed->has_value() || !go_on_after_undo()) break;
      lost = store.lost_transaction();
    }
    const std::span<GroupTask* const> tasks(group.data() + first, next - first);
    if (lost) {
      begun->rollback();
      settle(first, next, false);
      for (GroupTask* task : tasks) task->commit_error = *lost;
      continue;
    }
    if (committed) {
      if (!*committed) {
        for (GroupTask* task : tasks) task->commit_error = committed->error();
      }
      settle(first, next, committed->has_value());
      continue;
    }
    auto left_commit = begun->commit_leaving_log_sync(*log_sync);
    settle(first, next, left_commit.has_value());
    if (!left_commit) {
      for (GroupTask* task : tasks) task->commit_error = left_commit.error();
      continue;
    }
    {
      // Sticky: once a sync failed, no later group is reported durable.
      std::lock_guard lock(sync_mutex);
      if (sync_failure && !*left_commit) {
        for (GroupTask* task : tasks) task->commit_error = *sync_failure;
      }
    }
    if (*left_commit) {
      left_syncs.fetch_add(1);
      left = true;
    }
  }
  return left;
}

}  // namespace quor::runtime
