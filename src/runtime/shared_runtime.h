#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/runtime.h"

namespace quor::runtime {

// The one lock around the process's Runtime, shared by the HTTP handlers, the watch thread and
// start-up; copies share the same Runtime. The lock never poisons: it is released by RAII when
// an exception leaves a holder, and the next holder finds the Runtime as the last completed
// store transaction left it.
//
// Group commit: work passed to with_group_commit() is queued for one committer thread, which
// takes everything queued, runs each piece in turn under the lock inside one store transaction
// and commits once, so several decisions cost one durable commit. Each piece's writes stay in a
// savepoint of its own, so a failed piece undoes only itself. The committer runs the pieces back
// to back on one thread: no lock hand-over between them and the store's pages stay in one
// core's cache.
//
// On a SQLite file the committer leaves the log's commit sync to a syncer thread and goes on
// with the next group while the disk works; one sync covers every group committed before it.
// A caller learns of its commit only once it is durable. A group is visible to the next ones
// before it is durable, which cannot be told apart from outside: the log keeps commits in
// order, so none can survive a crash without those before it. Ordinary holders of the lock
// wait until everything committed is durable before they see it.
// A failed sync fails every group it covers (their callers are not told they are stored; they
// may be, once the log is repaired) and holds every write. Each later group and guard first
// writes again what the log got since its last good sync and syncs it (repair_log); once that
// succeeds, writing goes on without a restart.
class SharedRuntime {
  struct State;

 public:
  explicit SharedRuntime(Runtime runtime);

  // Exclusive access for the life of the guard. A group is never left open between holders,
  // and every group commit is durable before the guard is given, unless the log's sync failed
  // and writing it again failed too: then durability_failure() says so, and the store refuses
  // every write until a later guard or group writes the log again with success.
  class Guard {
   public:
    Runtime& operator*() const { return *runtime_; }
    Runtime* operator->() const { return runtime_; }
    // The failed log sync that leaves what the holder sees possibly not durable.
    const std::optional<store::Error>& durability_failure() const { return not_durable_; }

   private:
    friend class SharedRuntime;
    explicit Guard(State& state)
        : lock_(state.mutex), runtime_(&state.runtime), not_durable_(state.make_durable()) {}
    std::unique_lock<std::mutex> lock_;
    Runtime* runtime_;
    std::optional<store::Error> not_durable_;
  };

  Guard lock() const { return Guard(*state_); }

  // Starts the group committer and the log syncer. Until then, and after stop(), group work
  // runs on its caller's thread as a group of one.
  std::expected<void, std::string> start() const { return state_->start(); }
  // Runs what is queued, then stops and joins both threads. Idempotent.
  void stop() const { state_->stop(); }

  // Runs f(Runtime&) under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) const {
    Guard guard = lock();
    return std::forward<F>(f)(*guard);
  }

  // A second connection to the runtime's database for reading (store::Store::open_reader),
  // opened without the lock: it reads only what never changes once the store is open.
  store::Result<store::Store> open_reader(const store::ReaderOptions& options = {}) const {
    return state_->runtime.store().open_reader(options);
  }
  // Whether the runtime's database lives in memory (it then has no second connection).
  bool in_memory() const { return state_->runtime.store().in_memory(); }
  // Why the store's writes are stopped (a failed log sync, a damaged file), or nothing; any
  // thread, without the lock.
  std::optional<store::Error> writes_stopped() const {
    return state_->write_stop ? state_->write_stop->reason() : std::nullopt;
  }

  // While the store's writes are stopped for a damaged file: checks the file again (at most
  // every few seconds) and lets writing go on once it checks whole (store::WriteStop::
  // recheck_damage). Any thread, without the lock: the check reads the whole file.
  void recheck_damage() const {
    if (state_->write_stop) state_->write_stop->recheck_damage();
  }

  // Runtime::prepare_attempt without the lock (it reads nothing that changes).
  RuntimeResult<PreparedAttempt> prepare_attempt(records::CanonicalActionEnvelope envelope,
                                                 govern::ClassChoice class_choice = {}) const {
    return state_->runtime.prepare_attempt(std::move(envelope), std::move(class_choice));
  }

  // How many pieces wait for the committer, not yet taken into a group (those of the group it
  // runs now are not counted). Tests line pieces up behind a held group with it.
  size_t queued_pieces() const { return state_->queued_pieces(); }

  // When work was last queued for the group committer (decisions above all), by the steady
  // clock; its epoch when none was. Any thread, without the lock: readers that must not slow
  // decisions down tell from it whether any are being made.
  std::chrono::steady_clock::time_point last_group_work() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(state_->last_submit.load(std::memory_order_relaxed)));
  }

  // Runs f(Runtime&) on the committer thread under the lock, inside the current group
  // transaction, and returns its result once that transaction has been committed, together
  // with the commit's error text when it failed (then nothing f wrote was kept). An exception
  // thrown by f is rethrown here.
  // f may run more than once: on PostgreSQL, when the database refuses a write of an earlier
  // piece of the group after f ran, what f wrote is undone with it and f runs again; only its
  // last run's result is returned. `reads`, when given, names what f evaluates, so the group
  // reads the inputs of all its pieces at once.
  template <class F>
  auto with_group_commit(F&& f, std::optional<EvaluationKey> reads = std::nullopt) const
      -> std::pair<std::invoke_result_t<F&, Runtime&>, std::optional<store::Error>>;

 private:
  // Most pieces in one transaction: bounds a group's latency when the queue is long.
  static constexpr size_t kMaxGroup = 64;

  struct GroupTask {
    std::function<void(Runtime&)> run;  // stores its result where the caller waits
    std::optional<EvaluationKey> reads;
    std::exception_ptr exception;
    std::optional<store::Error> commit_error;
    std::binary_semaphore done{0};
  };

  struct State {
    explicit State(Runtime r) : runtime(std::move(r)), write_stop(runtime.store().write_stop()) {}
    ~State();

    std::expected<void, std::string> start();
    void stop();
    void submit(GroupTask& task);
    size_t queued_pieces();
    void committer_loop();
    // Runs a group under `mutex` (GroupRun); fills each task's exception and commit error. True
    // when the group's log sync was left to the syncer.
    bool run_group(const std::vector<GroupTask*>& group);
    class GroupRun;
    // Queues a group for the syncer thread, which syncs the log for it when its sync was left
    // (`sync`) and then releases its tasks, so the committer goes on with the next group
    // meanwhile; false when that thread is not running.
    bool hand_to_syncer(const std::vector<GroupTask*>& group, bool sync);
    void syncer_loop();
    // Syncs the log for `tasks` (not releasing them); each gets the failure if there is one.
    void sync_log_for(const std::vector<GroupTask*>& tasks);
    // Syncs the log when a left sync is outstanding, after repair_log(); the caller holds
    // `mutex`. The failure of this sync or of an earlier one not repaired.
    std::optional<store::Error> make_durable();
    // The log sync's outcome for commits counted up to `target`; a failure stays, and holds
    // every later write of the store, until repair_log() succeeds.
    std::optional<store::Error> record_sync(uint64_t target,
                                            const std::expected<void, std::string>& synced);
    // Under sync_mutex: the log's sync failed with `text` (the first failure stays).
    void note_sync_failure(const std::string& text);
    // After a failed log sync: writes everything the log got since its last good sync again
    // and syncs it (store::Store::rewrite_unsynced_log); when that succeeds, every commit so
    // far is durable, the failure is gone and writing goes on. The caller holds `mutex`, with
    // no group open. The failure that stays, or nothing.
    std::optional<store::Error> repair_log();
    void advance_synced(uint64_t target);

    std::mutex mutex;
    Runtime runtime;
    std::shared_ptr<store::WriteStop> write_stop;  // the store's, shared with the syncer

    // steady_clock ticks of the last submit()
    std::atomic<std::chrono::steady_clock::rep> last_submit{0};

    std::mutex queue_mutex;
    std::condition_variable queue_ready;
    std::vector<GroupTask*> queue;   // guarded by queue_mutex
    bool committer_waiting = false;  // guarded by queue_mutex
    bool stopping = false;           // guarded by queue_mutex
    std::thread committer;           // guarded by queue_mutex; started by start()

    // The store's log sync (the group transaction's): set under `mutex` when the first group
    // ends, before any left sync, then never changed.
    std::shared_ptr<const store::LogSync> log_sync;
    std::atomic<uint64_t> left_syncs{0};  // commits whose sync was left; raised under `mutex`
    std::atomic<uint64_t> synced{0};      // of those, how many are known durable

    std::mutex sync_mutex;
    std::condition_variable sync_ready;
    std::vector<GroupTask*> sync_queue;        // guarded by sync_mutex
    std::vector<GroupTask*> release_queue;     // guarded by sync_mutex: only to release
    bool syncer_stopping = false;              // guarded by sync_mutex
    std::optional<store::Error> sync_failure;  // guarded by sync_mutex
    std::thread syncer;                        // guarded by sync_mutex; started by start()
  };
  std::shared_ptr<State> state_;
};

inline SharedRuntime::SharedRuntime(Runtime runtime)
    : state_(std::make_shared<State>(std::move(runtime))) {}

template <class F>
auto SharedRuntime::with_group_commit(F&& f, std::optional<EvaluationKey> reads) const
    -> std::pair<std::invoke_result_t<F&, Runtime&>, std::optional<store::Error>> {
  using Result = std::invoke_result_t<F&, Runtime&>;
  std::optional<Result> result;
  GroupTask task;
  task.run = [&](Runtime& rt) { result.emplace(f(rt)); };
  task.reads = std::move(reads);
  state_->submit(task);
  task.done.acquire();
  if (task.exception) std::rethrow_exception(task.exception);
  return {std::move(*result), std::move(task.commit_error)};
}

}  // namespace quor::runtime
