#include "control_plane/state_views.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "control_plane/view_reads.h"
#include "github/app_auth.h"
#include "service/read_snapshot.h"
#include "util/idle_priority.h"
#include "util/log.h"
#include "util/report_once.h"

namespace quor::control_plane {

StateViews::ReaderFactory StateViews::runtime_reader(const runtime::SharedRuntime& runtime) {
  if (runtime.in_memory()) return {};
  return [&runtime](const store::ReaderOptions& options) -> store::Result<store::Store> {
    return runtime.open_reader(options);
  };
}

namespace {

// Decisions made this recently make a view's build yield to them (StateViews::off_the_lock).
constexpr std::chrono::seconds kDecisionsRecently{2};

}  // namespace

// Neither road maps the database file: a read error on a mapped page ends the process (SIGBUS)
// where a read call returns an error the view can answer. Read calls also keep the file's pages
// the system's page cache, not counted as the gateway's own memory.
StateViews::StateViews(service::Services& services, ReaderFactory open_reader, Clock clock)
    : services_(services),
      open_reader_(std::move(open_reader)),
      clock_(std::move(clock)),
      whole_({.map_bytes = 0}),
      narrow_({.map_bytes = 0}) {
  if (!clock_) clock_ = [] { return records::Timestamp::now(); };
  const service::StateViewConfig& shown = services.config.state_view;
  settings_.org = shown.org;
  settings_.custody = shown.custody;
  settings_.profile = services.config.views.gateway_profile;
  services.runtime.with([&](runtime::Runtime& rt) {
    const runtime::RuntimeConfig& config = rt.config();
    settings_.hmac_key_id = config.hmac_key_id;
    settings_.local_dev = config.uses_placeholder_secret();
    settings_.promotion_threshold = config.promotion_threshold;
  });
}

StateViews::~StateViews() {
  {
    std::lock_guard lock(keep_mutex_);
    stopping_ = true;
  }
  keep_changed_.notify_all();
  if (letting_go_.joinable()) letting_go_.join();
}

// One build in flight: its requests wait for `done`.
struct StateViews::Build {
  bool done = false;  // guarded by builds_mutex_
  std::condition_variable finished;
  store::Result<std::shared_ptr<const Spool>> answer;  // set before done
};

store::Result<std::shared_ptr<const Spool>> StateViews::answer(
    std::string_view range, const std::optional<std::string>& project,
    std::optional<uint32_t> limit, const std::optional<std::string>& attempt) {
  StateViewInput input;
  input.range = std::string(range);
  if (project && !project->empty() && *project != "all") input.project = project;
  input.attempt = attempt;
  input.limit = attempt && !limit ? std::optional<uint32_t>(0) : limit;
  BuildKey key{std::string(parse_range_window(range).label), input.project, input.limit,
               input.attempt};

  std::shared_ptr<Build> build_here;
  std::function<void()> hook;
  {
    std::unique_lock lock(builds_mutex_);
    if (auto found = building_.find(key); found != building_.end()) {
      const std::shared_ptr<Build> shared = found->second;
      ++waiting_;
      shared->finished.wait(lock, [&] { return shared->done; });
      --waiting_;
      return shared->answer;
    }
    build_here = std::make_shared<Build>();
    building_.emplace(key, build_here);
    ++builds_;
    hook = on_build_;
  }
  // The waiting requests are released however the build ends, a throw included.
  const auto release = [&](const store::Result<std::shared_ptr<const Spool>>& built) {
    {
      std::lock_guard lock(builds_mutex_);
      build_here->answer = built;
      build_here->done = true;
      building_.erase(key);
    }
    build_here->finished.notify_all();
  };
  store::Result<std::shared_ptr<const Spool>> built;
  // Counted in flight from before its place is taken until it is given back.
  struct Slot {
    StateViews& views;
    Road& road;
    Slot(StateViews& of, Road& on) : views(of), road(on) {
      ++road.in_flight;
      road.slots.acquire();
    }
    // Out of flight before the rows are due: a letting-go that found this build still in
    // flight would leave them kept with no later end to make them due again.
    ~Slot() {
      road.slots.release();
      --road.in_flight;
      if (&road == &views.whole_) views.whole_build_ended();
    }
  };
  try {
    const Slot slot(*this, road_of(input));
    if (hook) hook();
    built = build(input);
  } catch (...) {
    release(std::unexpected(store::Error(store::ErrorCode::kIo, "the view could not be built")));
    throw;
  }
  release(built);
  return built;
}

store::Result<std::string> StateViews::render(std::string_view range,
                                              const std::optional<std::string>& project,
                                              std::optional<uint32_t> limit,
                                              const std::optional<std::string>& attempt) {
  auto built = answer(range, project, limit, attempt);
  if (!built) return std::unexpected(built.error());
  auto text = spool_text(*built);
  if (!text) return std::unexpected(store::Error(store::ErrorCode::kIo, text.error()));
  return std::move(*text);
}

void StateViews::off_the_lock(const std::function<void()>& work) const {
  const auto last = services_.runtime.last_group_work();
  const bool deciding = last.time_since_epoch().count() != 0 &&
                        std::chrono::steady_clock::now() - last < kDecisionsRecently;
  // Without decisions to yield to, the build keeps its request's priority: at idle priority it
  // would wait behind anything else the machine runs.
  if (deciding) {
    util::run_at_idle_priority(work);
  } else {
    work();
  }
}

void StateViews::whole_build_ended() {
  // Without a connection of its own the whole road reads under the lock and keeps no rows.
  if (!open_reader_) return;
  {
    std::lock_guard lock(keep_mutex_);
    whole_kept_ = true;
    whole_ended_ = std::chrono::steady_clock::now();
    if (!letting_go_.joinable() && !stopping_) {
      try {
        letting_go_ = std::thread([this] { let_go_when_due(); });
      } catch (const std::system_error& error) {
        // The rows stay kept, as in any cache, until a later build can start the thread.
        static util::ReportOnce reported;
        if (reported.first_time("thread")) {
          util::log_line(std::string("state view: the whole view's rows stay kept: ") +
                         error.what());
        }
      }
    }
  }
  keep_changed_.notify_all();
}

void StateViews::let_go_when_due() {
  std::unique_lock lock(keep_mutex_);
  while (!stopping_) {
    if (!whole_kept_) {
      keep_changed_.wait(lock);
      continue;
    }
    const auto due = whole_ended_ + keep_;
    if (std::chrono::steady_clock::now() < due) {
      keep_changed_.wait_until(lock, due);
      continue;
    }
    whole_kept_ = false;
    lock.unlock();
    let_go_of_whole_rows();
    lock.lock();
  }
}

void StateViews::let_go_of_whole_rows() {
  RowCache::Attempts taken;
  {
    // A build on its way reads them again; its end makes them due again.
    if (whole_.in_flight != 0) return;
    std::lock_guard load(whole_.load_mutex);
    if (whole_.in_flight != 0) return;
    taken = whole_.cache.take_attempts();
  }
  std::function<void()> hook;
  {
    std::lock_guard lock(keep_mutex_);
    hook = on_let_go_;
  }
  if (hook) hook();
  // Yields to decisions as a build's answer does.
  off_the_lock([&] { RowCache::let_go(std::move(taken)); });
  std::lock_guard lock(keep_mutex_);
  ++let_goes_;
}

store::Result<std::shared_ptr<const Spool>> StateViews::build(const StateViewInput& base) {
  StateViewInput input = base;
  input.watch_root = services_.watch_root;
  input.watch_live = services_.watch_live.load();
  // Reads the App's key file: outside every lock.
  const bool app_configured = github::github_app_configured(services_.config.github);

  Road& road = road_of(input);
  // Freed where the build's other work runs: letting go of a large view costs as much.
  auto rows = std::make_unique<ViewRows>();
  std::optional<ViewScope> scope;
  ViewFacts facts;
  std::optional<store::Error> stopped;
  {
    std::lock_guard load(road.load_mutex);
    const bool from_snapshot = read_snapshot(road, input, app_configured, *rows, scope, facts);
    if (!from_snapshot) read_under_lock(road, input, app_configured, *rows, scope, facts);
    {
      std::lock_guard last(last_mutex_);
      last_from_snapshot_ = from_snapshot;
      last_decoded_rows_ = from_snapshot || input.limit
                               ? road.cache.decoded_last()
                               : rows->envelopes.size() + rows->decisions.size() +
                                     rows->receipts.size() + rows->escrow.size() +
                                     rows->projects.size() + rows->lanes.size() +
                                     rows->transitions.size();
    }
    // The view's connection shares the runtime store's write stop (Store::open_reader).
    stopped = services_.runtime.writes_stopped();
  }
  if (stopped && stopped->code == store::ErrorCode::kDamaged) return std::unexpected(*stopped);
  auto spool = std::make_shared<Spool>();
  std::expected<void, std::string> finished;
  std::function<void()> hook;
  {
    std::lock_guard lock(builds_mutex_);
    hook = on_write_;
  }
  off_the_lock([&] {
    if (hook) hook();
    const StateFigures figures = state_figures(*scope, facts, input, settings_, clock_);
    write_state_view(*spool, *scope, facts, input, settings_, figures);
    finished = spool->finish();
    scope.reset();
    rows.reset();
  });
  if (!finished) return std::unexpected(store::Error(store::ErrorCode::kIo, finished.error()));
  return spool;
}

ViewRows StateViews::load_narrow(Road& road, const store::Store& store, const StateViewInput& input,
                                 records::Timestamp now) {
  const records::Timestamp start{now.seconds - parse_range_window(input.range).seconds, now.nanos};
  // The series' second clock reading: its span is counted by the store, so it is read first.
  const records::Timestamp series_now = clock_();
  return road.cache.load_narrow(store, input.project, start, series_now, *input.limit,
                                input.attempt);
}

bool StateViews::last_from_snapshot() const {
  std::lock_guard last(last_mutex_);
  return last_from_snapshot_;
}

size_t StateViews::last_decoded_rows() const {
  std::lock_guard last(last_mutex_);
  return last_decoded_rows_;
}

size_t StateViews::builds() const {
  std::lock_guard lock(builds_mutex_);
  return builds_;
}

size_t StateViews::waiting() const {
  std::lock_guard lock(builds_mutex_);
  return waiting_;
}

void StateViews::on_build(std::function<void()> hook) {
  std::lock_guard lock(builds_mutex_);
  on_build_ = std::move(hook);
}

void StateViews::on_load(std::function<void(const StateViewInput&)> hook) {
  std::lock_guard lock(builds_mutex_);
  on_load_ = std::move(hook);
}

void StateViews::on_write(std::function<void()> hook) {
  std::lock_guard lock(builds_mutex_);
  on_write_ = std::move(hook);
}

void StateViews::keep_whole_rows_for(std::chrono::steady_clock::duration keep) {
  {
    std::lock_guard lock(keep_mutex_);
    keep_ = keep;
  }
  keep_changed_.notify_all();
}

size_t StateViews::whole_rows_let_go() const {
  std::lock_guard lock(keep_mutex_);
  return let_goes_;
}

void StateViews::on_let_go(std::function<void()> hook) {
  std::lock_guard lock(keep_mutex_);
  on_let_go_ = std::move(hook);
}

bool StateViews::read_snapshot(Road& road, StateViewInput& input, bool app_configured,
                               ViewRows& rows, std::optional<ViewScope>& scope, ViewFacts& facts) {
  if (!open_reader_) return false;
  if (!road.reader) {
    auto store = open_reader_(road.reader_options);
    if (!store) {
      static util::ReportOnce reported;
      if (reported.first_time("reader")) {
        util::log_line("state view: reading under the runtime lock: " + store.error().message);
      }
      return false;
    }
    road.reader.emplace(std::move(*store));
  }
  service::ReadSnapshot::Options options;
  // The view's connections read the same tables again and again: their snapshots read the
  // database file only, so the log stays bounded however often views follow each other.
  options.copy_log_first = true;
  options.at_moment = [&](const runtime::Runtime& rt) {
    read_moment_facts(rt, services_.config, app_configured, facts, input);
  };
  auto snapshot = service::ReadSnapshot::begin(services_.runtime, *road.reader, options);
  if (!snapshot) {
    road.reader.reset();  // opened afresh next time
    return false;
  }
  std::function<void(const StateViewInput&)> hook;
  {
    std::lock_guard lock(builds_mutex_);
    hook = on_load_;
  }
  if (hook) hook(input);
  // At the request's priority: while the snapshot is open the log cannot be copied into the
  // database file, so a snapshot kept waiting behind decisions would make the log grow and the
  // writers' checkpoints slow down. What follows the snapshot is lowered (off_the_lock).
  const records::Timestamp now = clock_();
  store::Store& reader = *road.reader;
  if (input.limit) {
    rows = load_narrow(road, reader, input, now);
  } else if (input.project) {
    // One project: only its rows in the window, through the store's view index.
    const records::Timestamp start{now.seconds - parse_range_window(input.range).seconds,
                                   now.nanos};
    rows = road.cache.load_project(reader, *input.project, start);
  } else {
    rows = road.cache.load(reader);
  }
  scope.emplace(select_scope(rows, input, now));
  read_explanations(reader, *scope, facts);
  // Everything of this view is read: end the snapshot before the O(N) work.
  snapshot->end();
  return true;
}

void StateViews::read_under_lock(Road& road, StateViewInput& input, bool app_configured,
                                 ViewRows& rows, std::optional<ViewScope>& scope,
                                 ViewFacts& facts) {
  auto guard = services_.runtime.lock();
  runtime::Runtime& rt = *guard;
  const records::Timestamp now = clock_();
  if (input.limit) {
    // Its statements read through a cursor on PostgreSQL, which needs a transaction; the lock
    // already keeps writers out.
    auto snapshot = rt.store().begin_read_snapshot();
    rows = load_narrow(road, rt.store(), input, now);
    if (snapshot) (void)snapshot->commit();
  } else {
    rows = read_rows(rt.store());
  }
  scope.emplace(select_scope(rows, input, now));
  read_moment_facts(rt, services_.config, app_configured, facts, input);
  read_explanations(rt.store(), *scope, facts);
}

}  // namespace quor::control_plane
