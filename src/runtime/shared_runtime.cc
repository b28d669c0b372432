#include "runtime/shared_runtime.h"

#include <pthread.h>

#include <span>
#include <system_error>

#include "store/group_commit.h"
#include "store/log_vfs.h"
#include "util/log.h"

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
  last_submit.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                    std::memory_order_relaxed);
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
  if (!result) note_sync_failure(result.error());
  if (sync_failure) return sync_failure;
  advance_synced(target);
  return std::nullopt;
}

void SharedRuntime::State::note_sync_failure(const std::string& text) {
  // After a failed sync the kernel may have dropped the unwritten pages; a later sync that
  // succeeds proves nothing about them, and later commits build on them. So the failure stays,
  // and holds every write, until the log was written again and synced (repair_log).
  if (sync_failure) return;
  sync_failure = store::Error(store::ErrorCode::kStorage, text);
  if (write_stop) write_stop->hold(*sync_failure);
  util::log_line(text + "; every write is refused until the log has been written again and synced");
}

void SharedRuntime::State::advance_synced(uint64_t target) {
  uint64_t known = synced.load();
  while (known < target && !synced.compare_exchange_weak(known, target)) {
  }
}

std::optional<store::Error> SharedRuntime::State::repair_log() {
  {
    std::lock_guard lock(sync_mutex);
    if (!sync_failure) {
      // A failed sync of the engine's own (a commit that wrote a new log header, a checkpoint)
      // leaves the log as failed as a failed left sync does, and may come before any left one.
      const auto failed = log_sync ? log_sync->failure() : std::nullopt;
      if (!failed) return std::nullopt;
      note_sync_failure(*failed);
    }
  }
  // Under `mutex` and between groups: no transaction of the runtime's store is open. Every
  // commit counted so far wrote its frames before it was counted, so the rewrite covers them.
  const uint64_t target = left_syncs.load();
  auto rewritten = runtime.store().rewrite_unsynced_log();
  std::lock_guard lock(sync_mutex);
  if (!rewritten) return sync_failure;  // the disk still fails: the first failure's text
  advance_synced(target);
  sync_failure.reset();
  if (write_stop) write_stop->resume();
  util::log_line("the write-ahead log was written again and synced; writing goes on");
  return std::nullopt;
}

std::optional<store::Error> SharedRuntime::State::make_durable() {
  if (auto failure = repair_log()) return failure;
  const uint64_t target = left_syncs.load();
  if (synced.load() >= target || !log_sync) return std::nullopt;
  {
    std::lock_guard lock(sync_mutex);
    if (sync_failure) return sync_failure;
  }
  return record_sync(target, log_sync->sync());
}

// One run of the group committer over a group of tasks, under `mutex`. The pieces run one after
// another in a group transaction (store/group_commit.h), each in a scope of its own, and the
// transaction commits once. When the engine ends the transaction (a full disk, an I/O error),
// the pieces run so far fail with its error and the rest start a new group transaction. On
// PostgreSQL a piece's writes are answered only at the group's next wait: a write refused then
// undoes that piece and what followed it, the piece learns of it once the group committed, and
// the pieces after it run again.
class SharedRuntime::State::GroupRun {
 public:
  GroupRun(State& state, const std::vector<GroupTask*>& group)
      : state_(state), runtime_(state.runtime), group_(group), pieces_(group.size()) {}

  // Runs every task of the group; true when a log sync was left to the syncer.
  bool run() {
    while (next_ < group_.size()) {
      auto transaction = store::GroupTransaction::begin(runtime_.store());
      if (!transaction) {
        run_alone();
        break;
      }
      run_transaction(**transaction);
    }
    return left_;
  }

 private:
  struct Piece {
    uint64_t ticket = 0;  // of the piece's scope (GroupTransaction::piece_failure)
    size_t offers_from = 0;
    size_t offers_to = 0;  // the explanation jobs it offered, among the group's held ones
  };
  using Commit = store::GroupTransaction::Commit;

  // No group transaction: each task commits on its own (and meets the same failure, if it
  // lasts).
  void run_alone() {
    for (; next_ < group_.size(); ++next_) run_task(*group_[next_]);
  }

  void run_task(GroupTask& task) {
    try {
      task.run(runtime_);
    } catch (...) {
      task.exception = std::current_exception();
    }
  }

  // One group transaction over the tasks from next_ on, until every one ran or the engine
  // ended the transaction.
  void run_transaction(store::GroupTransaction& transaction) {
    // The group's explanation jobs wait for its commit: none for an attempt rolled back with it.
    runtime_.hold_explanation_offers();
    // Only each connector's last heartbeat lasts: the group writes those once, before it commits.
    runtime_.capture().hold_heartbeats();
    first_ = next_;
    read_ahead(transaction);
    lost_ = transaction.lost();
    std::optional<store::Result<Commit>> committed;  // nullopt when the transaction was lost
    for (;;) {
      run_pieces(transaction);
      if (lost_) break;
      // After the pieces; again after an undo, which undid this write as well.
      runtime_.capture().write_held_heartbeats();
      lost_ = transaction.lost();
      if (lost_) break;
      committed = transaction.commit();
      if (!*committed || **committed != Commit::kUndone || !go_on_after_undo(transaction)) break;
      lost_ = transaction.lost();
    }
    finish(transaction, committed);
  }

  // The inputs of every piece's evaluation, read at once and kept for the group: the pieces
  // then wait for no read.
  void read_ahead(store::GroupTransaction& transaction) {
    std::vector<EvaluationKey> keys;
    for (size_t i = first_; i < group_.size(); ++i) {
      if (group_[i]->reads) keys.push_back(*group_[i]->reads);
    }
    if (keys.empty() || !transaction.reads_ahead()) return;
    transaction.read_ahead(Runtime::evaluation_reads(keys));
  }

  // Runs the pieces from next_ on, each in a scope of its own, until the last or until the
  // transaction is lost: a full disk or an I/O error makes the engine roll back the whole
  // transaction, not only the piece that met it, and the group ends there.
  void run_pieces(store::GroupTransaction& transaction) {
    while (next_ < group_.size() && !lost_) {
      run_piece(transaction, *group_[next_], pieces_[next_]);
      ++next_;
      lost_ = transaction.lost();
      if (!lost_) go_on_after_undo(transaction);
    }
  }

  void run_piece(store::GroupTransaction& transaction, GroupTask& task, Piece& piece) {
    piece = Piece{};
    task.exception = nullptr;
    task.commit_error.reset();
    piece.offers_from = runtime_.held_explanation_offers();
    auto scope = transaction.begin_piece();
    run_task(task);
    piece.offers_to = runtime_.held_explanation_offers();
    if (!scope) return;          // the group's transaction is lost: the caller sees it
    if (task.exception) return;  // the scope's destructor undoes the piece
    auto released = transaction.end_piece(*scope);
    if (released) {
      piece.ticket = *released;
    } else if (!transaction.lost()) {
      task.commit_error = released.error();
    }
  }

  // After a late failure undid a piece and everything sent after it: that piece fails (settle),
  // the pieces after it run again. False when no piece was undone.
  bool go_on_after_undo(store::GroupTransaction& transaction) {
    const auto from = transaction.undone_from();
    if (!from) return false;
    if (const auto at = rewind(*from)) {
      next_ = *at;
    } else {
      lost_ = store::undone_error();
    }
    return true;
  }

  // The index to run again from, after the piece of `ticket`; the explanation jobs of the
  // pieces after it are dropped.
  std::optional<size_t> rewind(uint64_t ticket) {
    for (size_t i = first_; i < next_; ++i) {
      if (pieces_[i].ticket != ticket) continue;
      for (size_t j = i + 1; j < next_; ++j) {
        dropped_.emplace_back(pieces_[j].offers_from, pieces_[j].offers_to);
      }
      return i + 1;
    }
    return std::nullopt;
  }

  // Answers the tasks of this transaction after its commit, its failure or its loss.
  void finish(store::GroupTransaction& transaction,
              const std::optional<store::Result<Commit>>& committed) {
    // Also after a failed commit: a failed sync of the engine's own is found through it.
    if (!state_.log_sync) state_.log_sync = transaction.log_sync();
    const std::span<GroupTask* const> tasks(group_.data() + first_, next_ - first_);
    if (lost_) {
      transaction.rollback();
      settle(transaction, false);
      for (GroupTask* task : tasks) task->commit_error = *lost_;
      return;
    }
    if (!*committed || **committed == Commit::kUndone) {
      transaction.rollback();
      settle(transaction, false);
      const store::Error error = *committed ? store::undone_error() : committed->error();
      for (GroupTask* task : tasks) task->commit_error = error;
      return;
    }
    settle(transaction, true);
    if (**committed == Commit::kDurable) {
      // Until the log is repaired, no later group is reported durable.
      std::lock_guard lock(state_.sync_mutex);
      if (state_.sync_failure) {
        for (GroupTask* task : tasks) task->commit_error = *state_.sync_failure;
      }
      return;
    }
    state_.left_syncs.fetch_add(1);
    left_ = true;
  }

  // The pieces undone meanwhile fail with their own error and offer no explanation; the others
  // offer theirs if the commit succeeded.
  void settle(const store::GroupTransaction& transaction, bool committed) {
    std::vector<std::pair<size_t, size_t>> undone = std::move(dropped_);
    dropped_.clear();
    for (size_t i = first_; committed && i < next_; ++i) {
      if (auto failure = transaction.piece_failure(pieces_[i].ticket)) {
        group_[i]->commit_error = std::move(*failure);
        undone.emplace_back(pieces_[i].offers_from, pieces_[i].offers_to);
      }
    }
    runtime_.release_explanation_offers(committed, undone);
    runtime_.capture().release_heartbeats();
  }

  State& state_;
  Runtime& runtime_;
  const std::vector<GroupTask*>& group_;
  std::vector<Piece> pieces_;
  // The explanation jobs of runs that were undone and ran again.
  std::vector<std::pair<size_t, size_t>> dropped_;
  size_t first_ = 0;  // the first task of the current group transaction
  size_t next_ = 0;   // the next task to run
  std::optional<store::Error> lost_;
  bool left_ = false;  // a log sync was left to the syncer
};

bool SharedRuntime::State::run_group(const std::vector<GroupTask*>& group) {
  // While the log is not repaired every piece fails with the sync's failure (the store's writes
  // are held), so each group tries the repair first.
  (void)repair_log();
  return GroupRun(*this, group).run();
}

}  // namespace quor::runtime
