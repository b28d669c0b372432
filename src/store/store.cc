#include "store/store.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>

#include "canonical/json_stream.h"
#include "records/chain.h"
#include "records/decision.h"
#include "records/envelope.h"
#include "records/project.h"
#include "records/skill.h"
#include "records/timestamp.h"
#include "store/aes_gcm.h"
#include "store/meta_and_lane.h"
#include "store/meta_keys.h"
#include "store/offset_time.h"
#include "store/payload_crypto.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "store/vault_key.h"
#include "util/hash.h"
#include "util/hex.h"
#include "util/log.h"
#include "util/report_once.h"
#include "util/scratch_text.h"
#include "util/unicode.h"

namespace quor::store {

namespace detail {

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {};

inline constexpr size_t kTableCount = static_cast<size_t>(Table::kProjects) + 1;

// Everything a Store owns, on the heap so that a Store can move while a Transaction points
// here.
struct StoreState {
  AeadKey payload_key{};
  Result<AeadKey> vault_key;
  std::variant<SqliteConnection, PostgresConnection> backend;
  int depth = 0;               // open transaction scopes; those inside the outermost are savepoints
  bool read_snapshot = false;  // the open transaction is a read snapshot (begin_read_snapshot)
  bool probing = false;  // the open transaction is a write probe's, which tells WriteStop itself
  // The depth of the open best-effort scope (Store::best_effort) inside a transaction, 0 when
  // there is none: it and the scopes in it end without waiting on PostgreSQL.
  int unconfirmed_depth = 0;
  // The depth of the open scope of Store::begin_unconfirmed, 0 when there is none: it and the
  // scopes in it end without waiting on PostgreSQL, and its failure is reported later.
  int reported_depth = 0;
  // Store::keep_reads: meta values and lane rows (json) by key, nullopt where there is no row;
  // valid while the connection's undo count is `kept_undos`.
  bool keep_reads = false;
  std::unordered_map<std::string, std::optional<std::string>> kept_meta = {};
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> kept_lanes = {};
  uint64_t kept_undos = 0;
  // SQLite: the last arrival number (seq) given per table (by Table), read from the tables at
  // the first write after it was forgotten: when another connection committed (the data
  // version, `arrivals_version`, checked once per outermost transaction: arrivals_unchecked),
  // when a rollback may have brought back rows numbered higher, and after a migration numbered
  // rows. A number is given once, also when its row is undone: numbers only grow.
  std::optional<std::array<int64_t, kTableCount>> arrivals = std::nullopt;
  int64_t arrivals_version = 0;
  bool arrivals_unchecked = true;

  void forget_reads() {
    kept_meta.clear();
    kept_lanes.clear();
  }
  // The kept rows, once checked that no late failure undid a write they hold; null when rows
  // are not kept.
  PostgresConnection* kept_rows() {
    auto* db = std::get_if<PostgresConnection>(&backend);
    if (!keep_reads || db == nullptr) return nullptr;
    if (db->undo_count() != kept_undos) {
      forget_reads();
      kept_undos = db->undo_count();
    }
    return db;
  }
  // The end of the outermost transaction.
  // A compare-and-set of the open transaction whose row had moved (Store::move_chain_head), met
  // on SQLite; PostgreSQL's connection keeps its own (PostgresConnection::fence_failure).
  std::optional<Error> fenced = std::nullopt;
  // At the end of the outermost transaction: a compare-and-set of it that met a moved row
  // doubts the lock that keeps other gateways off.
  void settle_fence() {
    std::optional<Error> failure = std::exchange(fenced, std::nullopt);
    if (auto* db = std::get_if<PostgresConnection>(&backend);
        db != nullptr && db->fence_failure()) {
      failure = db->fence_failure();
    }
    if (failure) write_stop->doubt_lock(*failure);
  }
  void stop_keeping_reads() {
    keep_reads = false;
    forget_reads();
    if (auto* db = std::get_if<PostgresConnection>(&backend)) db->undo_following_on_failure(false);
  }
  std::shared_ptr<WriteStop> write_stop = std::make_shared<WriteStop>();
  std::shared_ptr<const LogSync> log_sync = nullptr;  // Store::log_sync, once opened
  uint64_t escrow_rows_decoded = 0;                   // Store::escrow_rows_decoded
  // How to open a reader beside this store: the SQLite path (empty in memory) or the URL.
  std::string location = {};
  std::chrono::milliseconds statement_timeout{0};
  std::string default_options = {};  // PostgreSQL: libpq's `options` for a URL that sets none

  Dialect dialect() const {
    return std::holds_alternative<SqliteConnection>(backend) ? Dialect::kSqlite
                                                             : Dialect::kPostgres;
  }
  // Runs f on the backend. A failure the disk caused is noted (WriteStop::note_failure), so
  // that readiness reports a store that cannot write even while nothing stops its writes.
  template <class F>
  decltype(auto) with_backend(F&& f) {
    using Answer = decltype(std::visit(std::forward<F>(f), backend));
    if constexpr (IsResult<std::remove_cvref_t<Answer>>::value) {
      Answer answer = std::visit(std::forward<F>(f), backend);
      if (!answer) write_stop->note_failure(answer.error());
      return answer;
    } else {
      return std::visit(std::forward<F>(f), backend);
    }
  }
};

}  // namespace detail

Error named_row_error(std::string_view table, std::string_view key, Error cause) {
  if (cause.code != ErrorCode::kCorrupt) return cause;
  static util::ReportOnce reported;
  const std::string key_text(std::string(key).c_str());  // up to a NUL, as every line shows keys
  std::string text =
      "unreadable row " + key_text + " in `" + std::string(table) + "`: " + cause.message;
  // No table name holds a space.
  if (reported.first_time(std::string(table) + ' ' + std::string(key))) {
    util::log_line("store: " + text);
  }
  return Error(ErrorCode::kCorrupt, std::move(text));
}

namespace {

constexpr std::string_view kClosed = "store is closed";

std::unexpected<Error> closed() {
  return std::unexpected(Error(ErrorCode::kUnavailable, std::string(kClosed)));
}

std::optional<Error> lost_transaction(detail::StoreState& state) {
  if (state.depth == 0) return std::nullopt;
  if (state.fenced) return state.fenced;
  return state.with_backend([](const auto& db) { return db.lost_transaction(); });
}

// Nothing when the store may write now; the stop's error once writes are stopped, or the error
// that ended the open transaction.
Result<void> writable(detail::StoreState& state) {
  if (auto reason = state.write_stop->reason()) return std::unexpected(std::move(*reason));
  if (auto lost = lost_transaction(state)) return std::unexpected(std::move(*lost));
  return {};
}
constexpr std::string_view kMarkerDone = "complete";

Error no_single_key(Table table) {
  return Error(ErrorCode::kInvalid,
               "table " + std::string(table_name(table)) + " has no single key column");
}

// The record's JSON text, written into `buffer` (valid while the buffer lives).
template <class T>
std::string_view json_text(util::ScratchText& buffer, const T& record) {
  record.write_json(buffer.text());
  return buffer.text();
}

// Reads `json` as a T, the reader's text on failure.
template <class T>
Result<T> read_record(std::string_view json) {
  auto record = T::from_json(json);
  if (!record) return std::unexpected(Error(ErrorCode::kCorrupt, record.error().to_string()));
  return std::move(*record);
}

// The key of a lanes row as the store names it: "skill_id/action_class".
std::string lane_key(std::string_view skill_id, std::string_view action_class) {
  return std::string(skill_id) + "/" + std::string(action_class);
}

// A lanes row read as a SkillLane, named when it does not read.
Result<records::SkillLane> read_lane(std::string_view skill_id, std::string_view action_class,
                                     std::string_view json) {
  auto lane = read_record<records::SkillLane>(json);
  if (!lane) {
    return std::unexpected(
        named_row_error(table_name(Table::kLanes), lane_key(skill_id, action_class), lane.error()));
  }
  return lane;
}

}  // namespace

// --- construction --------------------------------------------------------------------------

Store::Store(std::unique_ptr<detail::StoreState> state) : state_(std::move(state)) {}
Store::Store(Store&& other) noexcept = default;
Store& Store::operator=(Store&& other) noexcept = default;
Store::~Store() = default;

Result<Store> Store::finish_open(std::unique_ptr<detail::StoreState> state) {
  Store store(std::move(state));
  if (auto done = store.migrate(); !done) return std::unexpected(done.error());
  // The view's columns first: the other steps write escrow rows with them, and list rows in
  // arrival order.
  if (auto done = store.migrate_view_columns(); !done) return std::unexpected(done.error());
  if (auto done = store.migrate_payload_encryption(); !done) return std::unexpected(done.error());
  if (auto done = store.migrate_watch_paths(); !done) return std::unexpected(done.error());
  return store;
}

namespace {

// A refused key text (a hosted profile without a key) refuses what needs the key.
Result<AeadKey> key_of(const std::expected<std::string, std::string>& text) {
  if (!text) return std::unexpected(Error(ErrorCode::kInvalid, text.error()));
  return key_from_text(*text);
}

}  // namespace

Result<Store> Store::open(const std::string& path, const StoreKeys& keys,
                          std::shared_ptr<WriteStop> stop) {
  if (!stop) stop = std::make_shared<WriteStop>();
  auto connection = SqliteConnection::open(path, /*wal=*/true, stop);
  if (!connection) return std::unexpected(connection.error());
  auto key = key_of(keys.payload_key_text);
  if (!key) return std::unexpected(key.error());
  auto state = std::make_unique<detail::StoreState>(
      detail::StoreState{*key, key_of(keys.vault_key_text), std::move(*connection)});
  state->write_stop = std::move(stop);
  // A memory database opened by name has no second connection either.
  if (!std::get<SqliteConnection>(state->backend).in_memory()) state->location = path;
  return finish_open(std::move(state));
}

Result<Store> Store::open_in_memory(const StoreKeys& keys) {
  auto connection = SqliteConnection::open(":memory:", /*wal=*/false);
  if (!connection) return std::unexpected(connection.error());
  auto key = key_of(keys.payload_key_text);
  if (!key) return std::unexpected(key.error());
  return finish_open(std::make_unique<detail::StoreState>(
      detail::StoreState{*key, key_of(keys.vault_key_text), std::move(*connection)}));
}

Result<Store> Store::open_postgres(const std::string& url, const StoreKeys& keys,
                                   std::chrono::milliseconds statement_timeout,
                                   std::string_view default_options) {
  // The key comes before the first connection: a hosted profile
  // without a key is refused even when the server is down.
  auto key = key_of(keys.payload_key_text);
  if (!key) return std::unexpected(key.error());
  auto connection = PostgresConnection::connect(url, statement_timeout, default_options);
  if (!connection) return std::unexpected(connection.error());
  auto state = std::make_unique<detail::StoreState>(
      detail::StoreState{*key, key_of(keys.vault_key_text), std::move(*connection)});
  state->location = url;
  state->statement_timeout = statement_timeout;
  state->default_options = default_options;
  return finish_open(std::move(state));
}

Result<AeadKey> Store::vault_key() const {
  if (!state_) return closed();
  return state_->vault_key;
}

Dialect Store::dialect() const { return state_ ? state_->dialect() : Dialect::kSqlite; }

// --- transactions --------------------------------------------------------------------------

namespace {
// The savepoint of the scope opened at `depth` (1 for the first inner scope).
std::string savepoint_name(int depth) { return "quor_scope_" + std::to_string(depth); }

enum class ScopeStep { kBegin, kRelease, kUndo };

// The statements of one depth's savepoint.
struct SavepointSql {
  std::string name;
  std::string begin;
  std::string release;
  std::string undo;
};
SavepointSql make_savepoint_sql(int depth) {
  std::string name = savepoint_name(depth);
  return SavepointSql{name, "SAVEPOINT " + name, "RELEASE SAVEPOINT " + name,
                      "ROLLBACK TO SAVEPOINT " + name + "; RELEASE SAVEPOINT " + name};
}

// Those of the usual depths are built once, so that a scope allocates nothing for its texts
// (the group committer opens several a decision); `deeper` holds a deeper one's.
const SavepointSql& savepoint_sql(int depth, std::optional<SavepointSql>& deeper) {
  static const std::array<SavepointSql, 8> usual = [] {
    std::array<SavepointSql, 8> all;
    for (int d = 0; d < static_cast<int>(all.size()); ++d) all[d] = make_savepoint_sql(d);
    return all;
  }();
  if (depth >= 0 && depth < static_cast<int>(usual.size())) return usual[depth];
  return deeper.emplace(make_savepoint_sql(depth));
}

// One step of the savepoint of the scope opened at `depth`. SQLite keeps the statements
// prepared (a handful of texts, one per depth), which spares a parse on every scope of a
// decision. PostgreSQL sends them in its pipeline: a release waits only for a scope that wrote.
Result<void> scope_step(detail::StoreState& state, ScopeStep step, int depth) {
  std::optional<SavepointSql> deeper;
  const SavepointSql& sql = savepoint_sql(depth, deeper);
  const std::string& name = sql.name;
  return state.with_backend([&](auto& db) -> Result<void> {
    if constexpr (std::is_same_v<std::decay_t<decltype(db)>, SqliteConnection>) {
      switch (step) {
        case ScopeStep::kBegin:
          return db.execute(sql.begin, {});
        case ScopeStep::kRelease:
          return db.execute(sql.release, {});
        case ScopeStep::kUndo:
          return db.execute_batch(sql.undo);
      }
      return {};
    } else {
      switch (step) {
        case ScopeStep::kBegin:
          return db.savepoint(name);
        case ScopeStep::kRelease:
          return db.release(name);
        case ScopeStep::kUndo:
          return db.rollback_to(name);
      }
      return {};
    }
  });
}
}  // namespace

Result<Store::Transaction> Store::begin_transaction() {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return std::unexpected(ok.error());
  if (state_->depth == 0) {
    state_->stop_keeping_reads();
    auto begun = state_->with_backend([](auto& db) { return db.begin(); });
    if (!begun) return std::unexpected(begun.error());
    state_->read_snapshot = false;
    state_->arrivals_unchecked = true;
  } else {
    // An inner scope is a savepoint: its failure undoes its own writes and nothing else.
    auto begun = scope_step(*state_, ScopeStep::kBegin, state_->depth);
    if (!begun) return std::unexpected(begun.error());
  }
  ++state_->depth;
  return Transaction(state_.get());
}

bool Store::checkpoint_log() {
  if (!state_) return false;
  return state_->with_backend([](auto& db) {
    if constexpr (std::is_same_v<std::decay_t<decltype(db)>, SqliteConnection>) {
      return db.checkpoint_log();
    } else {
      return false;
    }
  });
}

Result<Store::Transaction> Store::begin_read_snapshot() {
  if (!state_) return closed();
  if (state_->depth != 0) {
    return std::unexpected(
        Error(ErrorCode::kInvalid, "a read snapshot cannot begin inside a transaction"));
  }
  auto begun = state_->with_backend([](auto& db) { return db.begin_read(); });
  if (!begun) return std::unexpected(begun.error());
  state_->read_snapshot = true;
  state_->arrivals_unchecked = true;
  ++state_->depth;
  return Transaction(state_.get());
}

Result<Store::Transaction> Store::begin_best_effort() {
  auto scope = begin_transaction();
  // Only a scope inside a transaction: an outermost one commits, and waits, as any other.
  if (scope && state_->depth >= 2 && state_->unconfirmed_depth == 0) {
    state_->unconfirmed_depth = state_->depth;
  }
  return scope;
}

Result<Store::Transaction> Store::begin_unconfirmed() {
  auto scope = begin_transaction();
  if (scope && state_->depth >= 2 && state_->unconfirmed_depth == 0 &&
      state_->reported_depth == 0) {
    state_->reported_depth = state_->depth;
  }
  return scope;
}

void Store::keep_reads() {
  if (!state_ || state_->depth == 0) return;
  auto* db = std::get_if<PostgresConnection>(&state_->backend);
  if (db == nullptr) return;
  state_->keep_reads = true;
  state_->forget_reads();
  state_->kept_undos = db->undo_count();
  db->undo_following_on_failure(true);
}

std::optional<uint64_t> Store::undone_from() {
  if (!state_) return std::nullopt;
  if (auto* db = std::get_if<PostgresConnection>(&state_->backend)) return db->take_undone_from();
  return std::nullopt;
}

std::optional<Error> Store::unconfirmed_failure(uint64_t ticket) const {
  if (!state_ || ticket == 0) return std::nullopt;
  if (const auto* db = std::get_if<PostgresConnection>(&state_->backend)) {
    return db->undone_scope(ticket);
  }
  return std::nullopt;
}

Store::Transaction::Transaction(Transaction&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)) {}

Store::Transaction::~Transaction() { rollback(); }

Result<void> Store::Transaction::commit() {
  auto ended = end(/*stay_open_on_undo=*/false);
  if (!ended) return std::unexpected(ended.error());
  return {};
}

Result<uint64_t> Store::Transaction::end(bool stay_open_on_undo) {
  if (state_ == nullptr) {
    return std::unexpected(Error(ErrorCode::kInvalid, "transaction already ended"));
  }
  if (auto ok = writable(*state_); !ok) {
    rollback();
    return std::unexpected(ok.error());
  }
  detail::StoreState* state = std::exchange(state_, nullptr);
  const int depth = state->depth--;
  // Scopes whose end is not waited for on PostgreSQL: the unconfirmed scope itself, and the
  // scopes inside it, which end with it.
  int* unconfirmed = nullptr;
  if (state->unconfirmed_depth != 0 && depth >= state->unconfirmed_depth) {
    unconfirmed = &state->unconfirmed_depth;
  } else if (state->reported_depth != 0 && depth >= state->reported_depth) {
    unconfirmed = &state->reported_depth;
  }
  if (unconfirmed != nullptr) {
    const bool inside = depth > *unconfirmed;
    if (!inside) *unconfirmed = 0;
    if (auto* db = std::get_if<PostgresConnection>(&state->backend)) {
      const std::string name = savepoint_name(state->depth);
      // The work of a scope of begin_unconfirmed() can run again (keep_reads).
      if (!inside) return db->release_unconfirmed(name, unconfirmed == &state->reported_depth);
      if (auto released = db->release_later(name); !released) {
        return std::unexpected(released.error());
      }
      return 0;
    }
  }
  if (state->depth > 0) {
    auto released = scope_step(*state, ScopeStep::kRelease, state->depth);
    if (!released) {
      // A write of the scope failed (PostgreSQL answers its writes at the release): undo the
      // scope alone, so the enclosing transaction goes on.
      if (!quor::store::lost_transaction(*state)) {
        (void)scope_step(*state, ScopeStep::kUndo, state->depth);
      }
      state->forget_reads();
      state->arrivals.reset();
      return std::unexpected(released.error());
    }
    return 0;
  }
  auto committed = state->with_backend([](auto& db) { return db.commit(); });
  // A write transaction committed: the disk takes writes (not so the end of a read snapshot).
  if (committed && !state->read_snapshot && !state->probing) state->write_stop->committed();
  if (!committed) {
    state->arrivals.reset();
    if (auto* db = std::get_if<PostgresConnection>(&state->backend);
        stay_open_on_undo && db != nullptr && db->undone_waiting() && !db->lost_transaction()) {
      // A late failure undid a scope and what followed it instead: the transaction goes on.
      ++state->depth;
      state_ = state;
      return std::unexpected(committed.error());
    }
    state->stop_keeping_reads();
    state->settle_fence();
    state->with_backend([](auto& db) { db.rollback(); });
    return std::unexpected(committed.error());
  }
  state->stop_keeping_reads();
  return 0;
}

Result<bool> Store::Transaction::commit_leaving_log_sync(const LogSync& sync) {
  if (state_ != nullptr) {
    if (auto ok = writable(*state_); !ok) {
      rollback();
      return std::unexpected(ok.error());
    }
  }
  if (state_ == nullptr || state_->depth > 1 ||
      !std::holds_alternative<SqliteConnection>(state_->backend)) {
    auto committed = commit();
    if (!committed) return std::unexpected(committed.error());
    return false;
  }
  detail::StoreState* state = std::exchange(state_, nullptr);
  --state->depth;
  auto& db = std::get<SqliteConnection>(state->backend);
  auto committed = db.commit_leaving_log_sync(sync);
  if (committed) {
    state->write_stop->committed();
  } else {
    state->write_stop->note_failure(committed.error());
    state->arrivals.reset();
    db.rollback();
  }
  return committed;
}

void Store::Transaction::rollback() {
  if (state_ == nullptr) return;
  detail::StoreState* state = std::exchange(state_, nullptr);
  state->arrivals.reset();
  if (state->depth <= state->unconfirmed_depth) state->unconfirmed_depth = 0;
  if (state->depth <= state->reported_depth) state->reported_depth = 0;
  // What the undone scope wrote may be kept.
  if (state->depth == 1) {
    state->stop_keeping_reads();
    state->settle_fence();
  } else {
    state->forget_reads();
  }
  if (quor::store::lost_transaction(*state)) {
    // Nothing to undo: the engine rolled everything back (and a savepoint statement would
    // replace the error that did).
    if (--state->depth == 0) state->with_backend([](auto& db) { db.rollback(); });
    return;
  }
  if (--state->depth > 0) {
    (void)scope_step(*state, ScopeStep::kUndo, state->depth);
    return;
  }
  state->with_backend([](auto& db) { db.rollback(); });
}

std::optional<Error> Store::lost_transaction() const {
  if (!state_) return std::nullopt;
  return quor::store::lost_transaction(*state_);
}

const std::shared_ptr<WriteStop>& Store::write_stop() const {
  static const std::shared_ptr<WriteStop> kNone;
  return state_ ? state_->write_stop : kNone;
}

Result<void> Store::rewrite_unsynced_log() {
  if (!state_) return closed();
  auto* db = std::get_if<SqliteConnection>(&state_->backend);
  if (db == nullptr || in_memory()) {
    return std::unexpected(Error(ErrorCode::kInvalid, "the store has no write-ahead log"));
  }
  return db->rewrite_unsynced_log();
}

std::shared_ptr<const LogSync> Store::log_sync() {
  if (!state_) return nullptr;
  auto* db = std::get_if<SqliteConnection>(&state_->backend);
  if (db == nullptr) return nullptr;
  if (!state_->log_sync) state_->log_sync = db->log_sync();
  return state_->log_sync;
}

// --- read snapshots --------------------------------------------------------------------------

Result<Store> Store::open_reader(const ReaderOptions& options) const {
  if (!state_) return closed();
  if (state_->location.empty()) {
    return std::unexpected(
        Error(ErrorCode::kUnavailable, "an in-memory database has no second connection"));
  }
  std::optional<std::variant<SqliteConnection, PostgresConnection>> backend;
  if (state_->dialect() == Dialect::kSqlite) {
    auto db = SqliteConnection::open_reader(state_->location, state_->write_stop);
    if (!db) return std::unexpected(db.error());
    if (options.map_bytes != 0) {
      // Only a preference: reading goes on through read calls without it.
      if (auto mapped = db->execute_batch("PRAGMA mmap_size=" + std::to_string(options.map_bytes));
          !mapped) {
        util::log_line("store: reading the database unmapped: " + mapped.error().message);
      }
    }
    backend.emplace(std::in_place_type<SqliteConnection>, std::move(*db));
  } else {
    auto db = PostgresConnection::connect(state_->location, state_->statement_timeout,
                                          state_->default_options);
    if (!db) return std::unexpected(db.error());
    backend.emplace(std::in_place_type<PostgresConnection>, std::move(*db));
  }
  auto state = std::make_unique<detail::StoreState>(
      detail::StoreState{state_->payload_key, state_->vault_key, std::move(*backend)});
  state->location = state_->location;
  state->statement_timeout = state_->statement_timeout;
  state->default_options = state_->default_options;
  // Damage a reader meets stops the writes of the store it reads beside.
  state->write_stop = state_->write_stop;
  return Store(std::move(state));
}

bool Store::in_memory() const { return state_ && state_->location.empty(); }

struct Store::RowCursor::State {
  std::variant<SqliteConnection::Scan, PostgresConnection::Scan> scan;
};

Store::RowCursor::RowCursor(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::RowCursor::RowCursor(RowCursor&&) noexcept = default;
Store::RowCursor& Store::RowCursor::operator=(RowCursor&&) noexcept = default;
Store::RowCursor::~RowCursor() = default;

Result<bool> Store::RowCursor::next(std::string& key, std::string& json) {
  if (!state_) return false;
  return std::visit([&](auto& scan) { return scan.next(key, json); }, state_->scan);
}

Result<Store::RowCursor> Store::scan_keyed_json(Table table) {
  if (!state_) return closed();
  const std::string sql = list_keyed_json_sql(table);
  return state_->with_backend([&](auto& db) -> Result<RowCursor> {
    auto scan = db.scan_pairs(sql);
    if (!scan) return std::unexpected(scan.error());
    return RowCursor(std::make_unique<RowCursor::State>(RowCursor::State{std::move(*scan)}));
  });
}

// --- schema ----------------------------------------------------------------------------------

Result<void> Store::migrate() {
  if (!state_) return closed();
  return state_->with_backend([](auto& db) -> Result<void> {
    if (auto done = db.execute_batch(kSchemaBatch); !done) return done;
    return db.execute_batch(kWatchPathsSchema);
  });
}

namespace {

// Runs `body` once per database: in one transaction that ends by setting `marker` to
// "complete", so a crash half-way leaves every row as it was and the step runs again.
template <class F>
Result<void> once_under_marker(Store& store, std::string_view marker, F&& body) {
  auto state = store.get_meta(marker);
  if (!state) return std::unexpected(state.error());
  if (*state == kMarkerDone) return {};
  return store.transaction([&]() -> Result<void> {
    // Another handle on the same database may have run it meanwhile.
    auto again = store.get_meta(marker);
    if (!again) return std::unexpected(again.error());
    if (*again == kMarkerDone) return {};
    if (auto done = body(); !done) return done;
    return store.set_meta(marker, kMarkerDone);
  });
}

// Calls `step` with each of `rows` in order; stops at the first failure.
template <class T, class F>
Result<void> for_each_row(Result<std::vector<T>> rows, F&& step) {
  if (!rows) return std::unexpected(rows.error());
  for (const T& row : *rows) {
    if (auto done = step(row); !done) return done;
  }
  return {};
}

}  // namespace

Result<void> Store::migrate_payload_encryption() {
  return once_under_marker(*this, meta::kPayloadEncryptionMarker, [&]() -> Result<void> {
    auto envelopes =
        for_each_row(list_envelopes(), [&](const auto& row) { return put_envelope(row); });
    if (!envelopes) return envelopes;
    return for_each_row(list_escrow(), [&](const auto& row) { return put_escrow(row); });
  });
}

Result<void> Store::migrate_watch_paths() {
  return once_under_marker(*this, meta::kWatchPathsMarker, [&]() -> Result<void> {
    return for_each_row(list_escrow(), [&](const auto& row) { return index_watch_paths(row); });
  });
}

namespace {

// The figure columns of a row (schema.h view_figure_columns_sql), as texts.
struct ReceiptFigures {
  std::string received_ns;
  std::string approved_ns;  // empty: no approving review
  std::string executed;
};
ReceiptFigures receipt_figures(const records::ReceiptChain& chain) {
  ReceiptFigures f;
  f.received_ns = std::to_string(record_nanos(chain.attempt.received_at));
  if (chain.review && chain.review->approved) {
    f.approved_ns = std::to_string(record_nanos(chain.review->reviewed_at));
  }
  f.executed = chain.execution ? "1" : "0";
  return f;
}

std::string_view awaiting_github(const records::EscrowRecord& escrow) {
  return records::awaits_github(escrow) ? "1" : "0";
}

std::string_view advisory_name(const records::GatewayDecision& decision) {
  return decision.advisory ? decision.advisory->name() : std::string_view();
}

// Every row of `sql` with its text parameters, each row's columns handed to `visit` in place
// (NULL as empty). SQLite steps the statement; PostgreSQL fetches through a cursor a batch at
// a time, so only inside a transaction.
Result<void> visit_columns(detail::StoreState& state, std::string_view sql,
                           std::initializer_list<std::string_view> params,
                           const ColumnsVisitor& visit) {
  return state.with_backend([&](auto& db) -> Result<void> {
    if constexpr (std::is_same_v<std::decay_t<decltype(db)>, SqliteConnection>) {
      return db.query_columns(sql, visit, params);
    } else {
      return db.scan_columns(sql, params, visit);
    }
  });
}

// Prints `line` on standard output once the work it stands for has lasted a second (the port
// stays closed meanwhile, and a start-up that says nothing looks hung); nothing for shorter
// work.
class SlowWorkNotice {
 public:
  explicit SlowWorkNotice(std::string line)
      : thread_([this, line = std::move(line)] {
          std::unique_lock lock(mutex_);
          if (done_changed_.wait_for(lock, std::chrono::seconds(1), [&] { return done_; })) return;
          std::printf("%s\n", line.c_str());
          std::fflush(stdout);
        }) {}
  SlowWorkNotice(const SlowWorkNotice&) = delete;
  SlowWorkNotice& operator=(const SlowWorkNotice&) = delete;
  ~SlowWorkNotice() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_changed_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable done_changed_;
  bool done_ = false;
  std::thread thread_;  // last: started once the members it reads exist
};

// Rows read and written at a time by the fill: one transaction each.
constexpr size_t kFillChunkRows = 5000;

// A row to fill as read: its id and place (ViewFillSql::chunk), its json and, for decisions,
// its envelope's row.
struct FillRow {
  std::string id;
  std::string place;
  std::string json;
  std::string envelope;
};

template <class T>
Result<T> decode_row(const AeadKey& key, std::string_view stored);

// The texts of ViewFillSql::update for one row: its id, its view columns, its place; empty for
// a row that does not read (it stays to fill, as the lists leave it out). Reads nothing but
// the row and the key.
std::vector<std::string> fill_texts(Table table, const AeadKey& key, const FillRow& row) {
  std::vector<std::string> texts{row.id};
  switch (table) {
    case Table::kDecisions: {
      auto decision = read_record<records::GatewayDecision>(row.json);
      if (!decision) return {};
      Store::ViewFacts facts;
      if (!row.envelope.empty()) {
        // An envelope that does not decode gives no facts, as the view leaves it out.
        auto envelope = decode_row<records::CanonicalActionEnvelope>(key, row.envelope);
        if (envelope) facts = Store::view_facts(*envelope);
      }
      texts.insert(texts.end(),
                   {std::move(facts.project_key), std::move(facts.skill_id),
                    std::move(facts.action_class), std::move(facts.data_surfaces),
                    std::to_string(record_nanos(decision->receipt.attempt.received_at)),
                    std::string(decision->status.name()), std::string(advisory_name(*decision)),
                    std::move(decision->skill_id)});
      break;
    }
    case Table::kReceipts: {
      auto chain = read_record<records::ReceiptChain>(row.json);
      if (!chain) return {};
      ReceiptFigures f = receipt_figures(*chain);
      texts.insert(texts.end(),
                   {std::move(f.received_ns), std::move(f.approved_ns), std::move(f.executed)});
      break;
    }
    default: {
      auto escrow = decode_row<records::EscrowRecord>(key, row.json);
      if (!escrow) return {};
      texts.insert(texts.end(), {records::envelope_project_key(escrow->envelope),
                                 std::to_string(record_nanos(escrow->receipt.attempt.received_at)),
                                 std::string(awaiting_github(*escrow))});
      break;
    }
  }
  texts.push_back(row.place);
  return texts;
}

// One attempt's rows of decisions, receipts or escrow (key, json), found through the key or the
// receipts' attempt index: from arrival ?2 on and, in the project form, of project ?3 (a
// receipt row's project is its decision's, as the state view's other reads take it). Receipt
// rows come in the order of their full list.
std::string attempt_rows_sql(Dialect dialect, Table table, bool of_project) {
  const bool lite = dialect == Dialect::kSqlite;
  // Appended piece by piece: GCC 12 warns (wrongly, -Wrestrict) on "text" + std::string at -O3.
  std::string sql;
  const auto param = [&](char k) {
    sql += lite ? '?' : '$';
    sql += k;
  };
  const auto window = [&](std::string_view alias) {
    sql += alias;
    sql += ".attempt_id = ";
    param('1');
    sql += " AND ";
    sql += alias;
    sql += lite ? ".received_ns >= CAST(" : ".received_ns >= ";
    param('2');
    sql += lite ? " AS INTEGER)" : "::text::bigint";
  };
  const auto project = [&](std::string_view alias) {
    if (!of_project) return;
    sql += " AND ";
    sql += alias;
    sql += ".project_key = ";
    param('3');
  };
  switch (table) {
    case Table::kDecisions:
    case Table::kEscrow:
      sql += table == Table::kDecisions ? "SELECT t.attempt_id, t.json FROM decisions t WHERE "
                                        : "SELECT t.attempt_id, t.json FROM escrow t WHERE ";
      window("t");
      project("t");
      return sql;
    case Table::kReceipts:
      sql += of_project ? "SELECT r.digest, r.json FROM receipts r JOIN decisions d ON "
                          "d.attempt_id = r.attempt_id WHERE "
                        : "SELECT r.digest, r.json FROM receipts r WHERE ";
      window("r");
      project("d");
      sql += " ORDER BY r.seq";
      return sql;
    default:
      return "";
  }
}

}  // namespace

Result<uint64_t> Store::count_view_rows(bool all) const {
  if (!state_) return closed();
  uint64_t rows = 0;
  for (const Table table :
       {Table::kDecisions, Table::kReceipts, Table::kEscrow, Table::kTransitions}) {
    const ViewFillSql sql = view_fill_sql(state_->dialect(), table);
    std::optional<std::string> count;
    if (all) {
      auto counted = state_->with_backend([&](auto& db) { return db.query_one(sql.every, {}); });
      if (!counted) return std::unexpected(counted.error());
      count = std::move(*counted);
    } else {
      // SQLite's partial index answers "none" without reading a row; PostgreSQL reads the
      // table (unfilled_indexes_sql).
      auto any = state_->with_backend([&](auto& db) { return db.query_one(sql.any, {}); });
      if (!any) return std::unexpected(any.error());
      if (!*any) continue;
      auto counted = state_->with_backend([&](auto& db) { return db.query_one(sql.count, {}); });
      if (!counted) return std::unexpected(counted.error());
      count = std::move(*counted);
    }
    if (count) rows += std::strtoull(count->c_str(), nullptr, 10);
  }
  return rows;
}

Result<bool> Store::number_view_rows(Table table) {
  const ViewFillSql sql = view_fill_sql(state_->dialect(), table);
  auto any = state_->with_backend([&](auto& db) { return db.query_one(sql.unnumbered, {}); });
  if (!any) return std::unexpected(any.error());
  if (!*any) return false;
  auto max = state_->with_backend([&](auto& db) { return db.query_one(sql.max_seq, {}); });
  if (!max) return std::unexpected(max.error());
  const std::string base = max->value_or("0");
  auto done = state_->with_backend([&](auto& db) { return db.execute(sql.number, {base}); });
  if (!done) return std::unexpected(done.error());
  return true;
}

Result<void> Store::fill_view_rows(Table table, bool unnumbered) {
  const ViewFillSql sql = view_fill_sql(state_->dialect(), table);
  const std::string& chunk = unnumbered ? sql.chunk_unnumbered : sql.chunk;
  if (chunk.empty()) return {};
  const std::string most = std::to_string(kFillChunkRows);
  std::string after = "0";  // numbers and rowids start at 1
  std::vector<FillRow> read;
  while (true) {
    read.clear();
    auto done = transaction([&]() -> Result<void> {
      auto visited = visit_columns(*state_, chunk, {after, most},
                                   [&](std::span<const std::string_view> columns) {
                                     FillRow& row = read.emplace_back();
                                     row.place.assign(columns[0]);
                                     row.id.assign(columns[1]);
                                     row.json.assign(columns[3]);
                                     if (columns.size() > 4) row.envelope.assign(columns[4]);
                                   });
      if (!visited) return visited;
      if (read.empty()) return {};
      after = read.back().place;
      std::vector<std::vector<std::string>> rows;
      rows.reserve(read.size());
      for (const FillRow& row : read) rows.push_back(fill_texts(table, state_->payload_key, row));
      return state_->with_backend([&](auto& db) -> Result<void> {
        if constexpr (std::is_same_v<std::decay_t<decltype(db)>, SqliteConnection>) {
          // A statement a row: no round trip to save.
          for (const auto& r : rows) {
            if (r.empty()) continue;
            auto written = r.size() == 10 ? db.execute(sql.update, {r[0], r[1], r[2], r[3], r[4],
                                                                    r[5], r[6], r[7], r[8], r[9]})
                                          : db.execute(sql.update, {r[0], r[1], r[2], r[3], r[4]});
            if (!written) return written;
          }
          return {};
        } else {
          // One statement a chunk: the rows as one JSON array of arrays of texts.
          std::string list;
          canonical::JsonStream json(list);
          json.begin_array();
          for (const auto& r : rows) {
            if (r.empty()) continue;
            json.begin_array();
            for (const std::string& text : r) json.string(text);
            json.end_array();
          }
          json.end_array();
          return db.execute(sql.update, {list});
        }
      });
    });
    if (!done) return done;
    if (read.size() < kFillChunkRows) return {};
  }
}

Result<void> Store::migrate_view_columns() {
  if (!state_) return closed();
  // The fill numbers rows itself: the arrival numbers are read again after it.
  struct ForgetArrivals {
    detail::StoreState* state;
    ~ForgetArrivals() { state->arrivals.reset(); }
  } forget_arrivals{state_.get()};
  const Dialect dialect = state_->dialect();
  const auto batch = [&](const std::string& sql) -> Result<void> {
    if (sql.empty()) return {};
    return state_->with_backend([&](auto& db) { return db.execute_batch(sql); });
  };
  // The columns, added once each; rows stored before them are filled below. Rows stored before
  // the figure columns are all to fill (under the current rules).
  auto figured = get_meta(meta::kViewFiguresMarker);
  if (!figured) return std::unexpected(figured.error());
  const bool all_to_fill = *figured != kMarkerDone;
  if (auto done = once_under_marker(*this, meta::kViewIndexMarker,
                                    [&] { return batch(view_columns_sql(dialect)); });
      !done) {
    return done;
  }
  if (auto done = once_under_marker(*this, meta::kViewFiguresMarker,
                                    [&] { return batch(view_figure_columns_sql(dialect)); });
      !done) {
    return done;
  }
  // Rows whose columns an earlier rule computed otherwise are filled again: the room of a
  // blank project id, and the wait for GitHub of a write whose repository is not owner/name.
  if (auto done = once_under_marker(
          *this, meta::kViewBlankRoomsMarker,
          [&]() -> Result<void> {
            if (all_to_fill) return {};
            for (const Table table : {Table::kDecisions, Table::kEscrow}) {
              auto keys = state_->with_backend(
                  [&](auto& db) { return db.query_all(project_keys_sql(table), {}); });
              if (!keys) return std::unexpected(keys.error());
              const std::string refill = refill_project_sql(dialect, table);
              for (const std::string& key : *keys) {
                if (key.empty() || !util::is_blank(key)) continue;
                auto emptied =
                    state_->with_backend([&](auto& db) { return db.execute(refill, {key}); });
                if (!emptied) return emptied;
              }
            }
            return {};
          });
      !done) {
    return done;
  }
  if (auto done = once_under_marker(*this, meta::kViewGithubWaitMarker,
                                    [&] { return batch(std::string(kRefillAwaitingGithubSql)); });
      !done) {
    return done;
  }

  auto order = get_meta(meta::kViewOrderMarker);
  if (!order) return std::unexpected(order.error());
  const bool numbering = *order != kMarkerDone;
  if (!numbering && dialect == Dialect::kSqlite) {
    if (auto done = batch(unfilled_indexes_sql(dialect)); !done) return done;
  }
  auto rows = count_view_rows(/*all=*/numbering);
  if (!rows) return std::unexpected(rows.error());
  std::optional<SlowWorkNotice> notice;
  // The indexes are built once per store (and again when a release changes them): over every
  // row of the record tables.
  const auto indexes = [&]() -> Result<void> {
    if (!notice) {
      notice.emplace(
          "Store migration: indexing the state view's rows; the gateway starts when it is done.");
    }
    return batch(view_indexes_sql(dialect));
  };
  if (*rows == 0 && !numbering) return indexes();
  if (*rows > 0) {
    notice.emplace("Store migration: filling the state view's columns of " + std::to_string(*rows) +
                   " stored rows; the gateway starts when it is done.");
  }
  if (!numbering && dialect == Dialect::kPostgres) {
    // The fill reads its rows in arrival order through them; view_indexes_sql drops them.
    if (auto done = batch(unfilled_indexes_sql(dialect)); !done) return done;
  }

  constexpr Table kTables[] = {Table::kDecisions, Table::kReceipts, Table::kEscrow,
                               Table::kTransitions};
  if (numbering && dialect == Dialect::kSqlite) {
    // The arrival order: every row stored before it numbered by its rowid, the rows to fill as
    // they are filled; the marker once all are. Each step can run again after a crash.
    auto numbered = transaction([&]() -> Result<void> {
      auto has =
          state_->with_backend([&](auto& db) { return db.query_one(kHasArrivalColumnSql, {}); });
      if (!has) return std::unexpected(has.error());
      if (!*has) {
        if (auto added = batch(arrival_columns_sql(dialect)); !added) return added;
      }
      for (const Table table : kTables) {
        // Transitions have no other column to fill: every row is numbered here.
        if (all_to_fill && table != Table::kTransitions) continue;
        if (auto done = batch(view_fill_sql(dialect, table).number_filled_by_rowid); !done) {
          return done;
        }
      }
      return {};
    });
    if (!numbered) return numbered;
    // In the order of the file, before the index of rows to fill exists: nothing to keep up.
    for (const Table table : kTables) {
      if (auto done = fill_view_rows(table, /*unnumbered=*/true); !done) return done;
    }
    if (auto done = batch(unfilled_indexes_sql(dialect)); !done) return done;
    if (auto done = once_under_marker(*this, meta::kViewOrderMarker, [] { return Result<void>(); });
        !done) {
      return done;
    }
  } else if (numbering) {
    // The arrival order, in one transaction: the column, every row stored before it numbered
    // in the order the table held it, and the sequence and default that number later rows.
    // Rows stored before the figure columns have no arrival either: they are numbered in the
    // order the table holds them, as the table is written again with the column.
    if (auto done = once_under_marker(
            *this, meta::kViewOrderMarker,
            [&]() -> Result<void> {
              if (auto added = batch(arrival_columns_sql(dialect, all_to_fill)); !added)
                return added;
              if (all_to_fill) return {};
              for (const Table table : kTables) {
                if (auto done = number_view_rows(table); !done)
                  return std::unexpected(done.error());
              }
              if (auto synced = batch(sequence_sync_sql(dialect)); !synced) return synced;
              return batch(arrival_default_sql(dialect));
            });
        !done) {
      return done;
    }
    if (auto done = batch(unfilled_indexes_sql(dialect)); !done) return done;
  } else {
    // Rows without a number (written without one by an earlier release) come after every
    // numbered row, in the order the table holds them.
    bool numbered = false;
    for (const Table table : kTables) {
      auto done = transaction([&]() -> Result<void> {
        auto any = number_view_rows(table);
        if (!any) return std::unexpected(any.error());
        numbered = numbered || *any;
        return {};
      });
      if (!done) return done;
    }
    if (numbered) {
      if (auto done = batch(sequence_sync_sql(dialect)); !done) return done;
    }
  }
  for (const Table table : {Table::kDecisions, Table::kReceipts, Table::kEscrow}) {
    if (auto done = fill_view_rows(table, /*unnumbered=*/false); !done) return done;
  }
  return indexes();
}

Result<void> Store::visit_view(ViewQuery query, std::initializer_list<std::string_view> params,
                               const ColumnsVisitor& visit) const {
  if (!state_) return closed();
  return visit_columns(*state_, view_query_sql(state_->dialect(), query), params, visit);
}

Result<std::vector<std::pair<std::string, std::string>>> Store::attempt_view_rows(
    Table table, std::string_view attempt_id, std::string_view from,
    std::optional<std::string_view> project) const {
  if (!state_) return closed();
  const std::string sql = attempt_rows_sql(state_->dialect(), table, project.has_value());
  if (sql.empty()) {
    return std::unexpected(
        Error(ErrorCode::kInvalid, "no attempt rows in " + std::string(table_name(table))));
  }
  return state_->with_backend([&](auto& db) {
    return project ? db.query_pairs(sql, {attempt_id, from, *project})
                   : db.query_pairs(sql, {attempt_id, from});
  });
}

int64_t record_nanos(const records::Timestamp& t) {
  constexpr int64_t kNanos = 1'000'000'000;
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  if (t.seconds > (kMax - t.nanos) / kNanos) return kMax;
  if (t.seconds < kMin / kNanos) return kMin;
  return t.seconds * kNanos + t.nanos;
}

// --- generic operations ------------------------------------------------------------------------

Result<void> Store::put_json(Table table, std::string_view key, std::string_view json) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  if (key_column(table).empty()) return std::unexpected(no_single_key(table));
  const std::string sql = put_json_sql(state_->dialect(), table);
  return state_->with_backend([&](auto& db) { return db.execute(sql, {key, json}); });
}

Result<std::optional<std::string>> Store::get_json(Table table, std::string_view key) const {
  if (!state_) return closed();
  if (key_column(table).empty()) return std::unexpected(no_single_key(table));
  const std::string sql = get_json_sql(state_->dialect(), table);
  return state_->with_backend([&](auto& db) { return db.query_one(sql, {key}); });
}

Result<std::vector<std::string>> Store::list_json(Table table) const {
  if (!state_) return closed();
  const std::string sql = list_json_sql(table);
  return state_->with_backend([&](auto& db) { return db.query_all(sql, {}); });
}

Result<std::vector<std::pair<std::string, std::string>>> Store::list_keyed_json(Table table) const {
  if (!state_) return closed();
  const std::string sql = list_keyed_json_sql(table);
  return state_->with_backend([&](auto& db) { return db.query_pairs(sql); });
}

Result<void> Store::visit_keyed_json(Table table, const RowVisitor& visit) const {
  if (!state_) return closed();
  const std::string sql = list_keyed_json_sql(table);
  return state_->with_backend([&](auto& db) -> Result<void> {
    if constexpr (std::is_same_v<std::decay_t<decltype(db)>, PostgresConnection>) {
      // Inside a transaction (a view's snapshot), through a cursor: the client holds a batch
      // of rows at a time, never the whole table beside what the caller keeps of it.
      if (db.in_transaction()) {
        return db.scan_columns(sql, {}, [&](std::span<const std::string_view> columns) {
          visit(columns[0], columns[1]);
        });
      }
    }
    return db.query_visit(sql, visit);
  });
}

namespace {

// Reports an unreadable row once per process: a dashboard polling every few seconds would
// otherwise repeat the line on every read.
void report_unreadable_row(Table table, const std::string& key, const std::string& reason) {
  static util::ReportOnce reported;
  const std::string table_text(table_name(table));
  if (!reported.first_time(table_text + ' ' + key)) return;  // no table name holds a space
  util::log_line("store: unreadable row " + std::string(key.c_str()) + " in `" + table_text +
                 "` was skipped: " + reason.c_str());
}

template <class T>
Result<Rows<T>> list_plain(const Store& store, Table table) {
  auto rows = store.list_keyed_json(table);
  if (!rows) return std::unexpected(rows.error());
  Rows<T> out;
  out.records.reserve(rows->size());
  for (auto& [key, json] : *rows) {
    auto record = T::from_json(json);
    if (record) {
      out.records.push_back(std::move(*record));
    } else {
      report_unreadable_row(table, key, record.error().to_string());
      out.unreadable.push_back(std::move(key));
    }
  }
  return out;
}

}  // namespace

Result<Rows<records::GatewayDecision>> Store::list_decisions() const {
  return list_plain<records::GatewayDecision>(*this, Table::kDecisions);
}
Result<Rows<records::ReceiptChain>> Store::list_receipts() const {
  return list_plain<records::ReceiptChain>(*this, Table::kReceipts);
}
Result<Rows<records::SkillLane>> Store::list_lanes() const {
  return list_plain<records::SkillLane>(*this, Table::kLanes);
}
Result<Rows<records::AutonomyTransition>> Store::list_transitions() const {
  return list_plain<records::AutonomyTransition>(*this, Table::kTransitions);
}
Result<Rows<records::ProjectRecord>> Store::list_projects() const {
  return list_plain<records::ProjectRecord>(*this, Table::kProjects);
}

Result<void> Store::delete_json(Table table, std::string_view key) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  if (key_column(table).empty()) return std::unexpected(no_single_key(table));
  const std::string sql = delete_json_sql(state_->dialect(), table);
  return state_->with_backend([&](auto& db) { return db.execute(sql, {key}); });
}

// --- meta, lanes, receipts, credentials, health ------------------------------------------------

Result<std::optional<std::string>> Store::get_meta(std::string_view key) const {
  if (!state_) return closed();
  const std::string_view sql = get_meta_sql(state_->dialect());
  auto value = state_->with_backend([&](auto& db) { return db.query_one(sql, {key}); });
  if (!value) return std::unexpected(named_row_error("meta", key, std::move(value.error())));
  return value;
}

namespace {

// The keys as the one parameter of get_meta_many_sql: a JSON array of texts.
std::string meta_key_list(const std::vector<std::string>& keys) {
  std::string list;
  canonical::JsonStream json(list);
  json.begin_array();
  for (const std::string& key : keys) json.string(key);
  json.end_array();
  return list;
}

// The rows of get_meta_many_sql by key. The list carries a key that is not UTF-8 as another
// text (U+FFFD in its place): only rows whose key is one of those asked for count.
std::map<std::string, std::string> meta_values(
    const std::vector<std::string>& keys, std::vector<std::pair<std::string, std::string>> rows) {
  std::map<std::string, std::string> values;
  const std::set<std::string_view> asked(keys.begin(), keys.end());
  for (auto& [key, value] : rows) {
    if (asked.contains(key)) values.insert_or_assign(std::move(key), std::move(value));
  }
  return values;
}

}  // namespace

Result<std::map<std::string, std::string>> Store::get_meta_many(
    const std::vector<std::string>& keys) const {
  if (!state_) return closed();
  if (keys.empty()) return std::map<std::string, std::string>();
  const std::string list = meta_key_list(keys);
  const std::string_view sql = get_meta_many_sql(state_->dialect());
  auto rows = state_->with_backend([&](auto& db) { return db.query_pairs(sql, {list}); });
  if (!rows) {
    if (rows.error().code == ErrorCode::kCorrupt) {
      if (auto named = unreadable_meta_row(keys)) return std::unexpected(std::move(*named));
    }
    return std::unexpected(std::move(rows.error()));
  }
  return meta_values(keys, std::move(*rows));
}

std::optional<Error> Store::unreadable_meta_row(const std::vector<std::string>& keys) const {
  // A statement that reads several rows fails as a whole: each row is read alone to find the
  // one that does not read.
  for (const std::string& key : keys) {
    if (auto value = get_meta(key); !value) return std::move(value.error());
  }
  return std::nullopt;
}

Result<Store::MetaAndLane> Store::get_meta_many_and_lane(const std::vector<std::string>& keys,
                                                         std::string_view skill_id,
                                                         std::string_view action_class) const {
  if (!state_) return closed();
  const std::pair<std::string, std::string> lane_key{skill_id, action_class};
  if (state_->kept_rows() != nullptr) {
    // Answered from the kept rows when it holds all of them.
    const auto kept_lane = state_->kept_lanes.find(lane_key);
    const bool all_kept = kept_lane != state_->kept_lanes.end() &&
                          std::ranges::all_of(keys, [&](const std::string& key) {
                            return state_->kept_meta.contains(key);
                          });
    if (all_kept) {
      MetaAndLane out;
      for (const std::string& key : keys) {
        if (const auto& value = state_->kept_meta.at(key)) out.meta.insert_or_assign(key, *value);
      }
      if (kept_lane->second) {
        auto lane = read_lane(skill_id, action_class, *kept_lane->second);
        if (!lane) return std::unexpected(lane.error());
        out.lane = std::move(*lane);
      }
      return out;
    }
  }
  const std::string list = meta_key_list(keys);
  const std::string_view meta_sql = get_meta_many_sql(state_->dialect());
  const std::string_view lane_sql = get_lane_sql(state_->dialect());
  using Both =
      std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>>;
  auto both = state_->with_backend([&](auto& db) -> Result<Both> {
    if constexpr (std::is_same_v<std::decay_t<decltype(db)>, PostgresConnection>) {
      return db.query_pairs_and_one(meta_sql, {list}, lane_sql, {skill_id, action_class});
    } else {
      auto rows = db.query_pairs(meta_sql, {list});
      if (!rows) return std::unexpected(std::move(rows.error()));
      auto lane = db.query_one(lane_sql, {skill_id, action_class});
      if (!lane) return std::unexpected(std::move(lane.error()));
      return Both(std::move(*rows), std::move(*lane));
    }
  });
  if (!both) {
    if (both.error().code == ErrorCode::kCorrupt) {  // which row did not read: each alone
      if (auto named = unreadable_meta_row(keys)) return std::unexpected(std::move(*named));
      if (auto lane = get_lane(skill_id, action_class); !lane) return std::unexpected(lane.error());
    }
    return std::unexpected(std::move(both.error()));
  }
  MetaAndLane out;
  out.meta = meta_values(keys, std::move(both->first));
  if (state_->kept_rows() != nullptr) {
    for (const std::string& key : keys) {
      const auto found = out.meta.find(key);
      state_->kept_meta.insert_or_assign(
          key, found == out.meta.end() ? std::nullopt : std::optional<std::string>(found->second));
    }
    state_->kept_lanes.insert_or_assign(lane_key, both->second);
  }
  if (both->second) {
    auto lane = read_lane(skill_id, action_class, *both->second);
    if (!lane) return std::unexpected(lane.error());
    out.lane = std::move(*lane);
  }
  return out;
}

Result<void> Store::prefetch(const std::vector<std::string>& meta_keys,
                             const std::vector<std::pair<std::string, std::string>>& lanes) {
  if (!state_) return closed();
  PostgresConnection* db = state_->kept_rows();
  if (db == nullptr || (meta_keys.empty() && lanes.empty())) return {};
  const std::string list = meta_key_list(meta_keys);
  std::vector<std::pair<std::string_view, std::vector<std::string_view>>> queries;
  queries.emplace_back(get_meta_many_sql(Dialect::kPostgres), std::vector<std::string_view>{list});
  for (const auto& [skill_id, action_class] : lanes) {
    queries.emplace_back(get_lane_sql(Dialect::kPostgres),
                         std::vector<std::string_view>{skill_id, action_class});
  }
  auto rows = db->query_batch(queries);
  if (!rows) return std::unexpected(std::move(rows.error()));
  for (const std::string& key : meta_keys) state_->kept_meta.try_emplace(key, std::nullopt);
  for (auto& row : (*rows)[0]) {
    if (row.size() < 2) {
      return std::unexpected(Error(ErrorCode::kCorrupt, "meta row without value"));
    }
    if (auto kept = state_->kept_meta.find(row[0]); kept != state_->kept_meta.end()) {
      kept->second = std::move(row[1]);
    }
  }
  for (size_t i = 0; i < lanes.size(); ++i) {
    auto& lane_rows = (*rows)[i + 1];
    std::optional<std::string> json;
    if (!lane_rows.empty() && !lane_rows[0].empty()) json = std::move(lane_rows[0][0]);
    state_->kept_lanes.insert_or_assign(lanes[i], std::move(json));
  }
  return {};
}

Result<void> Store::visit_meta_prefixed(std::string_view prefix, const RowVisitor& visit) const {
  if (!state_) return closed();
  // The keys with the prefix are those from it up to the prefix with its last byte raised by
  // one (no byte 0xFF in UTF-8 text).
  if (prefix.empty() || static_cast<unsigned char>(prefix.back()) == 0xFF) {
    return std::unexpected(Error(ErrorCode::kInvalid, "meta prefix is empty or not UTF-8"));
  }
  std::string end(prefix);
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  const std::string_view sql = meta_range_sql(state_->dialect());
  return state_->with_backend([&](auto& db) {
    return db.query_visit(sql, visit, {prefix, std::string_view(end)});
  });
}

Result<void> Store::set_meta(std::string_view key, std::string_view value) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  const std::string_view sql = set_meta_sql(state_->dialect());
  auto done = state_->with_backend([&](auto& db) { return db.execute(sql, {key, value}); });
  if (done && state_->kept_rows() != nullptr) {
    state_->kept_meta.insert_or_assign(std::string(key), std::string(value));
  }
  return done;
}

Result<void> Store::delete_meta(std::string_view key) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  const std::string_view sql = state_->dialect() == Dialect::kSqlite
                                   ? "DELETE FROM meta WHERE k = ?1"
                                   : "DELETE FROM meta WHERE k = $1";
  auto done = state_->with_backend([&](auto& db) { return db.execute(sql, {key}); });
  if (done && state_->kept_rows() != nullptr) {
    state_->kept_meta.insert_or_assign(std::string(key), std::nullopt);
  }
  return done;
}

Result<void> Store::move_chain_head(std::optional<std::string_view> from, std::string_view to) {
  if (!state_) return closed();
  if (state_->depth == 0) {
    return std::unexpected(
        Error(ErrorCode::kInvalid, "the chain head moves only inside a transaction"));
  }
  if (auto ok = writable(*state_); !ok) return ok;
  const std::string_view sql = compare_and_set_meta_sql(state_->dialect());
  const std::string_view expected = from.value_or(std::string_view());
  auto done = state_->with_backend([&](auto& db) -> Result<void> {
    if constexpr (std::is_same_v<std::decay_t<decltype(db)>, SqliteConnection>) {
      auto set = db.execute(sql, {meta::kChainHead, to, expected});
      // The one constraint the statement can break is the value's not-null: the head moved.
      if (!set && set.error().code == ErrorCode::kInvalid) {
        state_->fenced = chain_head_moved_error();
        return std::unexpected(*state_->fenced);
      }
      return set;
    } else {
      return db.execute_fenced(sql, {meta::kChainHead, to, expected}, chain_head_moved_error());
    }
  });
  if (done && state_->kept_rows() != nullptr) {
    state_->kept_meta.insert_or_assign(std::string(meta::kChainHead), std::string(to));
  }
  return done;
}

Result<std::optional<records::SkillLane>> Store::get_lane(std::string_view skill_id,
                                                          std::string_view action_class) const {
  if (!state_) return closed();
  const std::string_view sql = get_lane_sql(state_->dialect());
  auto text = state_->with_backend([&](auto& db) {
    return db.query_one(sql, {skill_id, action_class});
  });
  if (!text) {
    return std::unexpected(
        named_row_error(table_name(Table::kLanes), lane_key(skill_id, action_class), text.error()));
  }
  if (!*text) return std::optional<records::SkillLane>();
  auto lane = read_lane(skill_id, action_class, **text);
  if (!lane) return std::unexpected(lane.error());
  return std::optional<records::SkillLane>(std::move(*lane));
}

Result<void> Store::put_lane(const records::SkillLane& lane) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  util::ScratchText buffer;
  const std::string_view json = json_text(buffer, lane);
  const std::string_view sql = put_lane_sql(state_->dialect());
  auto done = state_->with_backend([&](auto& db) {
    return db.execute(sql, {lane.skill_id, lane.action_class, json});
  });
  if (done && state_->kept_rows() != nullptr) {
    state_->kept_lanes.insert_or_assign(std::pair(lane.skill_id, lane.action_class),
                                        std::string(json));
  }
  return done;
}

Result<int64_t> Store::next_arrival(Table table) {
  auto& db = std::get<SqliteConnection>(state_->backend);
  if (state_->arrivals_unchecked) {
    auto version = db.data_version();
    if (!version) return std::unexpected(version.error());
    if (*version != state_->arrivals_version) state_->arrivals.reset();
    state_->arrivals_version = *version;
    state_->arrivals_unchecked = false;
  }
  if (!state_->arrivals) {
    std::array<int64_t, detail::kTableCount> last{};
    for (const Table listed :
         {Table::kDecisions, Table::kReceipts, Table::kEscrow, Table::kTransitions}) {
      auto max = db.query_one(view_fill_sql(Dialect::kSqlite, listed).max_seq, {});
      if (!max) return std::unexpected(max.error());
      const std::string text = max->value_or("0");
      int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      if (error != std::errc() || end != text.data() + text.size()) {
        return std::unexpected(Error(ErrorCode::kCorrupt, "a seq column holds " + text));
      }
      last[static_cast<size_t>(listed)] = value;
    }
    state_->arrivals = last;
  }
  return ++(*state_->arrivals)[static_cast<size_t>(table)];
}

template <class Write>
Result<void> Store::put_in_arrival_order(Table table, Write&& write) {
  if (state_->dialect() == Dialect::kPostgres) return write(std::string_view());
  // Outside a transaction, one of its own: the number is the table's next only while no other
  // connection writes between the number and the row.
  std::optional<Transaction> own;
  if (state_->depth == 0) {
    auto begun = begin_transaction();
    if (!begun) return std::unexpected(begun.error());
    own.emplace(std::move(*begun));
  }
  auto seq = next_arrival(table);
  if (!seq) return std::unexpected(seq.error());
  const std::string number = std::to_string(*seq);
  auto done = write(std::string_view(number));
  if (!done || !own) return done;
  return own->commit();
}

namespace {

// A record row's write with its arrival number: SQLite's statement takes the number as its last
// parameter; PostgreSQL's numbers the row itself.
template <class Db, class... Params>
Result<void> execute_numbered(Db& db, std::string_view sql, std::string_view seq,
                              const Params&... params) {
  if constexpr (std::is_same_v<Db, SqliteConnection>) {
    return db.execute(sql, {std::string_view(params)..., seq});
  } else {
    return db.execute(sql, {std::string_view(params)...});
  }
}

}  // namespace

Result<void> Store::put_receipt(const records::ReceiptChain& chain) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  util::ScratchText buffer;
  const std::string_view json = json_text(buffer, chain);
  const ReceiptFigures f = receipt_figures(chain);
  const std::string_view sql = view_row_sql(state_->dialect()).put_receipt;
  return put_in_arrival_order(Table::kReceipts, [&](std::string_view seq) {
    return state_->with_backend([&](auto& db) {
      return execute_numbered(db, sql, seq, chain.receipt_digest, chain.attempt.attempt_id, json,
                              f.received_ns, f.approved_ns, f.executed);
    });
  });
}

Result<std::optional<std::string>> Store::get_credential(std::string_view provider,
                                                         std::string_view subject) const {
  if (!state_) return closed();
  const std::string_view sql = get_credential_sql(state_->dialect());
  return state_->with_backend([&](auto& db) { return db.query_one(sql, {provider, subject}); });
}

Result<void> Store::put_credential(std::string_view provider, std::string_view subject,
                                   std::string_view ciphertext) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  const std::string now = format_rfc3339_offset(records::Timestamp::now());
  const std::string_view sql = put_credential_sql(state_->dialect());
  return state_->with_backend([&](auto& db) {
    return db.execute(sql, {provider, subject, ciphertext, now});
  });
}

Result<void> Store::ping() const {
  if (!state_) return closed();
  return state_->with_backend([](auto& db) { return db.ping(); });
}

Result<void> Store::probe_write() {
  if (!state_) return closed();
  auto* db = std::get_if<SqliteConnection>(&state_->backend);
  if (db != nullptr) {
    if (auto room = db->check_room(kWriteProbeRoom); !room) return room;
  }
  auto transaction = begin_transaction();
  if (!transaction) return std::unexpected(transaction.error());
  if (auto written = set_meta(meta::kWriteProbe, "1"); !written) return written;
  if (auto removed = delete_meta(meta::kWriteProbe); !removed) return removed;
  state_->probing = true;
  auto committed = transaction->commit();
  state_->probing = false;
  if (!committed) return committed;
  // The probe's few pages may have fit where a larger commit failed.
  if (db != nullptr) {
    if (auto room = db->check_log_room(kWriteProbeRoom); !room) return room;
  }
  state_->write_stop->committed();
  return {};
}

// --- typed operations ----------------------------------------------------------------------------

Store::ViewFacts Store::view_facts(const records::CanonicalActionEnvelope& envelope) {
  return ViewFacts{records::envelope_project_key(envelope), records::envelope_skill_id(envelope),
                   std::string(envelope.action_class.name()),
                   records::payload_has_data_surfaces(envelope.payload) ? "1" : "0"};
}

Result<void> Store::put_decision(const records::GatewayDecision& decision) {
  auto envelope = get_envelope(decision.attempt_id);
  if (!envelope && envelope.error().code != ErrorCode::kCorrupt) {
    return std::unexpected(envelope.error());
  }
  // An envelope that does not decode gives no facts, as the view leaves it out.
  if (envelope && *envelope) return put_decision(decision, view_facts(**envelope));
  return put_decision(decision, ViewFacts{});
}

Result<void> Store::put_decision(const records::GatewayDecision& decision, const ViewFacts& facts) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  util::ScratchText buffer;
  const std::string_view json = json_text(buffer, decision);
  const std::string at = std::to_string(record_nanos(decision.receipt.attempt.received_at));
  const std::string_view sql = view_row_sql(state_->dialect()).put_decision;
  return put_in_arrival_order(Table::kDecisions, [&](std::string_view seq) {
    return state_->with_backend([&](auto& db) {
      return execute_numbered(db, sql, seq, decision.attempt_id, json, facts.project_key,
                              facts.skill_id, facts.action_class, facts.data_surfaces, at,
                              decision.status.name(), advisory_name(decision), decision.skill_id);
    });
  });
}

Result<void> Store::put_transition(const records::AutonomyTransition& transition) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  util::ScratchText buffer;
  const std::string_view json = json_text(buffer, transition);
  const std::string_view sql = view_row_sql(state_->dialect()).put_transition;
  return put_in_arrival_order(Table::kTransitions, [&](std::string_view seq) {
    return state_->with_backend(
        [&](auto& db) { return execute_numbered(db, sql, seq, transition.transition_id, json); });
  });
}

Result<void> Store::put_project(const records::ProjectRecord& project) {
  util::ScratchText buffer;
  return put_json(Table::kProjects, project.id, json_text(buffer, project));
}

Result<std::optional<records::ProjectRecord>> Store::get_project(
    std::string_view project_id) const {
  const std::string_view table = table_name(Table::kProjects);
  auto text = get_json(Table::kProjects, project_id);
  if (!text) return std::unexpected(named_row_error(table, project_id, text.error()));
  if (!*text) return std::optional<records::ProjectRecord>();
  auto project = read_record<records::ProjectRecord>(**text);
  if (!project) return std::unexpected(named_row_error(table, project_id, project.error()));
  return std::optional<records::ProjectRecord>(std::move(*project));
}

namespace {

// The JSON array of the lowercase hex SHA-256 digests of `paths`, the watch path index's key.
std::string watch_path_digests(const std::vector<std::string>& paths) {
  std::string list = "[";
  for (const std::string& path : paths) {
    if (list.size() > 1) list += ',';
    list += '"';
    util::append_hex_lower(list, util::digest_bytes(util::sha256(path)));
    list += '"';
  }
  list += ']';
  return list;
}

// The encrypted write of one record.
template <class T>
Result<void> put_encrypted(Store& store, const AeadKey& key, Table table,
                           std::string_view attempt_id, const T& record) {
  util::ScratchText buffer;
  auto stored = encrypt_payload_row(key, json_text(buffer, record));
  if (!stored) return std::unexpected(stored.error());
  return store.put_json(table, attempt_id, *stored);
}

template <class T>
Result<T> decode_row(const AeadKey& key, std::string_view stored) {
  auto json = decrypt_payload_row(key, stored);
  if (!json) return std::unexpected(Error(ErrorCode::kCorrupt, json.error()));
  return read_record<T>(*json);
}

// list_json, decode each row, skip and count the rows that do not decode, warn once per table.
template <class T>
Result<std::vector<T>> list_decoded(const Store& store, const AeadKey& key, Table table,
                                    uint64_t* decoded = nullptr) {
  auto texts = store.list_json(table);
  if (!texts) return std::unexpected(texts.error());
  if (decoded != nullptr) *decoded += texts->size();
  std::vector<T> records;
  records.reserve(texts->size());
  size_t unreadable = 0;
  for (const std::string& text : *texts) {
    auto record = decode_row<T>(key, text);
    if (record) {
      records.push_back(std::move(*record));
    } else {
      ++unreadable;
    }
  }
  if (unreadable > 0 && warn_unreadable_once(table_name(table))) {
    std::fputs(unreadable_rows_warning(unreadable, table_name(table)).c_str(), stderr);
  }
  return records;
}

template <class T>
Result<std::optional<T>> get_decoded(const Store& store, const AeadKey& key, Table table,
                                     std::string_view attempt_id, uint64_t* decoded = nullptr) {
  auto text = store.get_json(table, attempt_id);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::optional<T>();
  if (decoded != nullptr) ++*decoded;
  auto record = decode_row<T>(key, **text);
  if (!record) return std::unexpected(record.error());
  return std::optional<T>(std::move(*record));
}

}  // namespace

Result<void> Store::put_envelope(const records::CanonicalActionEnvelope& envelope) {
  auto row = seal_envelope_row(envelope);
  if (!row) return std::unexpected(row.error());
  return put_envelope_row(envelope.attempt_id, *row);
}

Result<std::string> Store::seal_envelope_row(
    const records::CanonicalActionEnvelope& envelope) const {
  if (!state_) return closed();
  util::ScratchText buffer;
  return encrypt_payload_row(state_->payload_key, json_text(buffer, envelope));
}

Result<void> Store::put_envelope_row(std::string_view attempt_id, std::string_view sealed_row) {
  return put_json(Table::kEnvelopes, attempt_id, sealed_row);
}

Result<void> Store::put_escrow(const records::EscrowRecord& escrow) {
  if (!state_) return closed();
  if (auto ok = writable(*state_); !ok) return ok;
  util::ScratchText buffer;
  auto stored = encrypt_payload_row(state_->payload_key, json_text(buffer, escrow));
  if (!stored) return std::unexpected(stored.error());
  const std::string project_key = records::envelope_project_key(escrow.envelope);
  const std::string at = std::to_string(record_nanos(escrow.receipt.attempt.received_at));
  const std::string_view sql = view_row_sql(state_->dialect()).put_escrow;
  auto done = put_in_arrival_order(Table::kEscrow, [&](std::string_view seq) {
    return state_->with_backend([&](auto& db) {
      return execute_numbered(db, sql, seq, escrow.attempt_id, *stored, project_key, at,
                              awaiting_github(escrow));
    });
  });
  if (!done) return done;
  return index_watch_paths(escrow);
}

Result<void> Store::index_watch_paths(const records::EscrowRecord& escrow) {
  if (!state_) return closed();
  const std::vector<std::string> paths = records::watch_attempt_paths(escrow.envelope);
  if (paths.empty()) return {};
  if (auto ok = writable(*state_); !ok) return ok;
  const std::string list = watch_path_digests(paths);
  const std::string_view sql = watch_paths_sql(state_->dialect()).put;
  return state_->with_backend([&](auto& db) { return db.execute(sql, {escrow.attempt_id, list}); });
}

Result<void> Store::delete_escrow(std::string_view attempt_id) {
  if (auto done = delete_json(Table::kEscrow, attempt_id); !done) return done;
  // The index rows after the row: a failure between the two leaves rows that name an attempt
  // no longer held, which withdraw nothing.
  const std::string_view sql = watch_paths_sql(state_->dialect()).remove;
  return state_->with_backend([&](auto& db) { return db.execute(sql, {attempt_id}); });
}

Result<std::vector<std::string>> Store::held_watch_attempts(
    const std::vector<std::string>& paths) const {
  if (!state_) return closed();
  if (paths.empty()) return std::vector<std::string>();
  const std::string list = watch_path_digests(paths);
  const std::string_view sql = watch_paths_sql(state_->dialect()).find;
  auto ids = state_->with_backend([&](auto& db) { return db.query_all(sql, {list}); });
  if (!ids) return std::unexpected(std::move(ids.error()));
  std::sort(ids->begin(), ids->end());
  return ids;
}

uint64_t Store::escrow_rows_decoded() const { return state_ ? state_->escrow_rows_decoded : 0; }

Result<std::optional<records::CanonicalActionEnvelope>> Store::get_envelope(
    std::string_view attempt_id) const {
  if (!state_) return closed();
  return get_decoded<records::CanonicalActionEnvelope>(*this, state_->payload_key,
                                                       Table::kEnvelopes, attempt_id);
}

Result<std::optional<records::EscrowRecord>> Store::get_escrow(std::string_view attempt_id) const {
  if (!state_) return closed();
  return get_decoded<records::EscrowRecord>(*this, state_->payload_key, Table::kEscrow, attempt_id,
                                            &state_->escrow_rows_decoded);
}

Result<std::vector<records::CanonicalActionEnvelope>> Store::list_envelopes() const {
  if (!state_) return closed();
  return list_decoded<records::CanonicalActionEnvelope>(*this, state_->payload_key,
                                                        Table::kEnvelopes);
}

Result<std::vector<records::EscrowRecord>> Store::list_escrow() const {
  if (!state_) return closed();
  return list_decoded<records::EscrowRecord>(*this, state_->payload_key, Table::kEscrow,
                                             &state_->escrow_rows_decoded);
}

Result<records::CanonicalActionEnvelope> Store::decode_envelope_row(std::string_view stored) const {
  if (!state_) return closed();
  return decode_row<records::CanonicalActionEnvelope>(state_->payload_key, stored);
}

Result<records::EscrowRecord> Store::decode_escrow_row(std::string_view stored) const {
  if (!state_) return closed();
  ++state_->escrow_rows_decoded;
  return decode_row<records::EscrowRecord>(state_->payload_key, stored);
}

}  // namespace quor::store
