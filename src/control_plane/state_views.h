#pragma once

// The state view as the gateway serves it: its own connections to the database, its row
// caches, and the moment each view is read.
//
// A view reads one read snapshot of a connection of the view's own (service/read_snapshot.h),
// begun under a brief hold of the runtime lock, so the snapshot is a state between operations,
// as holding the lock for the whole view would give. In the same hold the view reads the few
// meta facts that cost a row each (mode, canary, heartbeats, GitHub login and vault token) from
// the gateway's Runtime: they are of the snapshot's moment. The lock is then released: the rows
// are read from the snapshot through a row cache, with the explanations of the decisions in
// scope; the snapshot ends before the O(N) work of scoping and writing the answer, so it holds
// back neither writers nor the log's checkpoints for longer than the reading.
//
// Two roads, each with its connection, its row cache and its places for builds, so that a
// narrowed view (a limit, or one attempt) never waits behind a whole one: whole views and views
// of one project without a limit take the whole road; narrowed views the narrow road. A
// narrowed view reads its figures as counts of the store and only the newest rows of its lists,
// or one attempt's rows found by its key (RowCache::load_narrow), whatever the store's size.
//
// The rows the whole road decoded are kept while whole views are asked for, so that a client
// asking again (back to back, or every few seconds) decodes only what changed, and let go once
// no whole-road build has ended for kKeepWholeRows. Letting go of a whole view's rows at
// 100,000 attempts costs about a second of CPU: it runs on a thread of the views' own, holding
// no road's lock while it frees, so that it never holds up a request.
//
// A view of one project reads only that project's rows of the window, and the counts it shows
// of other rows, through the store's view index (RowCache::load_project).
//
// Without a connection of its own (none can be opened: an in-memory store), a view is read
// under the runtime lock on the runtime's own connection, every row decoded afresh, and the
// answer written after the lock is released.
//
// Decisions come first where that does not hold the log back: a build reads its snapshot at its
// request's priority (while a snapshot is open the log cannot be copied into the database file:
// a reading kept waiting would make the log grow and the writers' checkpoints slow down), and
// what follows the snapshot (figures, the answer) runs on a thread at idle priority
// (util/idle_priority.h) while decisions are being made, so that a decision never waits for a
// core behind it; it holds only the view's own locks.
//
// Requests for the same view (range label, project, limit and attempt) that arrive while it is
// being built wait for that build and share its answer: the clock figures are those of the
// build's moment, as for any request at that moment. Nothing of an answer is kept once its
// requests are done; across builds only the caches' decoded rows are reused, and every clock
// figure is computed afresh. An answer is written to a spool (spool.h), so a build holds about
// a piece of it in memory, and requests read it back a piece at a time.
//
// Threads: any number of request threads; on each road loads (connection and cache) are taken
// one at a time, and at most kBuildsAtOnce answers are written at once (each holds its rows
// meanwhile): the builds of further views on that road wait their turn. One more thread, started
// with the first whole-road build and joined by the destructor, lets go of the whole road's rows.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "control_plane/row_cache.h"
#include "control_plane/state_view.h"
#include "runtime/shared_runtime.h"
#include "service/services.h"
#include "store/store.h"

namespace quor::control_plane {

class StateViews {
 public:
  static constexpr std::ptrdiff_t kBuildsAtOnce = 2;
  // How long the whole road's decoded rows are kept after its last build ended.
  static constexpr std::chrono::seconds kKeepWholeRows{10};

  // Opens a connection of the view's own to the runtime's database, read as `options` say.
  using ReaderFactory = std::function<store::Result<store::Store>(const store::ReaderOptions&)>;

  // `open_reader` opens the view's own connections to the runtime's database (empty: none);
  // `clock` gives the current time (the system clock when empty). Takes the runtime lock once,
  // for the settings. `services` must outlive this object.
  StateViews(service::Services& services, ReaderFactory open_reader, Clock clock = {});
  // Waits for a letting go under way.
  ~StateViews();
  StateViews(const StateViews&) = delete;
  StateViews& operator=(const StateViews&) = delete;
  // The runtime's second connections for reading (SharedRuntime::open_reader); empty for a
  // memory database, which has none.
  static ReaderFactory runtime_reader(const runtime::SharedRuntime& runtime);

  // The view for `range` (as asked) and `project` (as asked: absent, empty and "all" select no
  // project), as JSON. Failed reads degrade to empty lists and defaults, except on a database
  // file found damaged (by this view's reads or earlier; store::ErrorCode::kDamaged): then the
  // damage's error, since an empty view would report a failure as success.
  // The answer is shared with the requests for the same view that came while it was built.
  // With `limit`, the narrowed view (StateViewInput::limit): its figures are counted by the
  // store and only the newest rows of its lists are read. With `attempt`, the narrowed view
  // (limit 0 unless given) whose lists hold only that attempt's rows (StateViewInput::attempt).
  store::Result<std::shared_ptr<const Spool>> answer(
      std::string_view range, const std::optional<std::string>& project,
      std::optional<uint32_t> limit = {}, const std::optional<std::string>& attempt = {});
  // The same, as one text.
  store::Result<std::string> render(std::string_view range,
                                    const std::optional<std::string>& project,
                                    std::optional<uint32_t> limit = {},
                                    const std::optional<std::string>& attempt = {});

  // How the last view was read: true when from a snapshot of a connection of the view's own.
  bool last_from_snapshot() const;
  // Rows the last view decoded (every row when read under the lock, only new or rewritten
  // ones from a cache).
  size_t last_decoded_rows() const;

  // Test seams: views built so far (a request that shared a build does not count); requests
  // now waiting for a build of another; a call at the start of every build, on its request's
  // thread; a call while a build holds its road's load, its snapshot begun, on the thread that
  // reads; a call as a build begins its figures and answer, on the thread that writes them.
  size_t builds() const;
  size_t waiting() const;
  void on_build(std::function<void()> hook);
  void on_load(std::function<void(const StateViewInput&)> hook);
  void on_write(std::function<void()> hook);
  // More test seams: how long the whole road's rows are kept (kKeepWholeRows unless set); how
  // many times they were let go; a call on the letting-go thread once it has taken them out of
  // the road, before it frees them.
  void keep_whole_rows_for(std::chrono::steady_clock::duration keep);
  size_t whole_rows_let_go() const;
  void on_let_go(std::function<void()> hook);

 private:
  struct Build;
  // One road of loads: its connection, its cache and its places for builds.
  struct Road {
    explicit Road(store::ReaderOptions options) : reader_options(options) {}
    const store::ReaderOptions reader_options;
    std::mutex load_mutex;
    std::optional<store::Store> reader;  // guarded by load_mutex; the road's connection
    RowCache cache;                      // guarded by load_mutex
    std::counting_semaphore<kBuildsAtOnce> slots{kBuildsAtOnce};
    std::atomic<int> in_flight{0};  // builds holding or waiting for a place
  };

  Road& road_of(const StateViewInput& input) { return input.limit ? narrow_ : whole_; }
  store::Result<std::shared_ptr<const Spool>> build(const StateViewInput& base);
  // Read the rows, the scope and the facts of one view, and the GitHub fields of `input`; the
  // caller holds road.load_mutex. read_snapshot gives false when the view has no connection of
  // its own or its snapshot cannot begin.
  bool read_snapshot(Road& road, StateViewInput& input, bool app_configured, ViewRows& rows,
                     std::optional<ViewScope>& scope, ViewFacts& facts);
  void read_under_lock(Road& road, StateViewInput& input, bool app_configured, ViewRows& rows,
                       std::optional<ViewScope>& scope, ViewFacts& facts);
  // The rows and store figures of a narrowed view at `now`; the caller holds the road's load.
  ViewRows load_narrow(Road& road, const store::Store& store, const StateViewInput& input,
                       records::Timestamp now);
  // Runs what a build does once its snapshot has ended: at idle priority while decisions are
  // being made.
  void off_the_lock(const std::function<void()>& work) const;
  // A whole-road build has ended: its rows are kept for keep_ from now.
  void whole_build_ended();
  // The letting-go thread: waits until the whole road's rows are due, then lets go of them.
  void let_go_when_due();
  void let_go_of_whole_rows();

  service::Services& services_;
  ReaderFactory open_reader_;
  Clock clock_;
  ViewSettings settings_;

  Road whole_;
  Road narrow_;

  mutable std::mutex last_mutex_;
  bool last_from_snapshot_ = false;  // guarded by last_mutex_
  size_t last_decoded_rows_ = 0;     // guarded by last_mutex_

  mutable std::mutex builds_mutex_;
  // The builds in flight, by range label, selected project, limit and attempt.
  using BuildKey = std::tuple<std::string, std::optional<std::string>, std::optional<uint32_t>,
                              std::optional<std::string>>;
  std::map<BuildKey, std::shared_ptr<Build>> building_;
  size_t builds_ = 0;                                   // guarded by builds_mutex_
  size_t waiting_ = 0;                                  // guarded by builds_mutex_
  std::function<void()> on_build_;                      // guarded by builds_mutex_
  std::function<void(const StateViewInput&)> on_load_;  // guarded by builds_mutex_
  std::function<void()> on_write_;                      // guarded by builds_mutex_

  mutable std::mutex keep_mutex_;
  std::condition_variable keep_changed_;
  std::chrono::steady_clock::duration keep_ = kKeepWholeRows;  // guarded by keep_mutex_
  // The whole road may keep rows: a build ended at whole_ended_ and none was let go since.
  bool whole_kept_ = false;                            // guarded by keep_mutex_
  std::chrono::steady_clock::time_point whole_ended_;  // guarded by keep_mutex_
  bool stopping_ = false;                              // guarded by keep_mutex_
  size_t let_goes_ = 0;                                // guarded by keep_mutex_
  std::function<void()> on_let_go_;                    // guarded by keep_mutex_
  std::thread letting_go_;                             // started under keep_mutex_
};

}  // namespace quor::control_plane
