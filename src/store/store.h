#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/enums.h"
#include "store/aes_gcm.h"
#include "store/error.h"
#include "store/schema.h"
#include "store/vault_key.h"
#include "store/write_stop.h"

namespace quor::records {
struct AutonomyTransition;
struct CanonicalActionEnvelope;
struct EscrowRecord;
struct GatewayDecision;
struct ProjectRecord;
struct ReceiptChain;
struct SkillLane;
struct Timestamp;
}  // namespace quor::records

namespace quor::store {

class LogSync;

namespace detail {
struct StoreState;
class SqliteGroupTransaction;
class PostgresGroupTransaction;
}  // namespace detail

// How a second connection for reading reads (Store::open_reader).
struct ReaderOptions {
  // SQLite: reads of the database file go through a memory mapping of up to this many bytes
  // (SQLite lowers it to its own ceiling): no copies through read calls, but a read error on a
  // mapped page ends the process (SIGBUS) instead of failing the statement. The log is read as
  // before. 0: read calls. A mapping the engine refuses leaves read calls, and says so on the
  // log. Nothing for PostgreSQL.
  uint64_t map_bytes = 0;
};

// What the pieces of a group transaction read to evaluate, read ahead for all of them at once
// (GroupTransaction::read_ahead): meta rows, and lanes as (skill_id, action_class).
struct GroupReads {
  std::vector<std::string> meta_keys;
  std::vector<std::pair<std::string, std::string>> lanes;
};

// The gateway's one handle on its persistent state: the 32-byte payload
// key and one backend, an SQLite connection (a file or an in-memory database) or a persistent
// PostgreSQL connection. Every table operation exists once here and runs on either
// backend with the same meaning and results.
//
// Errors are store::Error values (error.h): a kind that callers decide on (ErrorCode: a damaged
// file, an unreadable row, an unreachable server, ...) and the text operators read: the
// engine's or client's message, the JSON reader's text for a stored record that does not read,
// or the store's own texts (payload encryption, the key refusal).
//
// Threads: a Store holds no lock. It is used by one thread at a time (the Runtime's store only
// under the SharedRuntime lock; the state view reads through a second Store on the same file),
// except seal_envelope_row, which any thread may call.
// Move-only: the state lives on the heap, so moving a Store (even while a Transaction is open)
// keeps the connection in place. A moved-from Store answers every operation with an error.
class Store {
 public:
  class Transaction;

  // Opens the SQLite file `path` (used unchanged; URI names accepted) read-write-create without
  // the engine mutex, 5 s busy timeout, WAL journal; then loads the payload key, runs the schema
  // batch and the one-time payload encryption migration. Fails with the first step's error;
  // nothing stays open on failure.
  // `stop`, when given, is shared with another store of the same database, so one failed log
  // sync stops both.
  static Result<Store> open(const std::string& path, const StoreKeys& keys,
                            std::shared_ptr<WriteStop> stop = nullptr);
  // The same on a fresh in-memory database (no WAL step); its data dies with the handle.
  static Result<Store> open_in_memory(const StoreKeys& keys);
  // Connects to the PostgreSQL database of `url` (a bad URL or an unreachable server fails
  // here, with no part of the password in the text), then the same steps as open(). Every
  // operation waits at most `statement_timeout` for the server. `default_options`: libpq's
  // `options` when the URL sets none (PostgresConnection::connect).
  static Result<Store> open_postgres(
      const std::string& url, const StoreKeys& keys,
      std::chrono::milliseconds statement_timeout = kDefaultStatementTimeout,
      std::string_view default_options = {});
  static constexpr std::chrono::milliseconds kDefaultStatementTimeout{30000};

  Store(Store&& other) noexcept;
  Store& operator=(Store&& other) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  Dialect dialect() const;

  // The credential vault's key, or the refusal its configuration gave.
  Result<AeadKey> vault_key() const;

  // --- transactions ------------------------------------------------------------------------
  // The Runtime makes each of its operations all-or-nothing with one of these; every operation
  // below also works on its own (then it is its own statement).
  //
  // begin_transaction() starts one transaction on the connection (SQLite "BEGIN IMMEDIATE",
  // which takes the write lock at once and waits for it up to the busy timeout; PostgreSQL
  // "BEGIN"). A scope begun while another is open is a savepoint inside it: its commit() keeps
  // its writes for the outer scope to commit, its failure undoes only its own writes.
  Result<Transaction> begin_transaction();

  // A read snapshot: a read-only transaction whose snapshot is taken at once (its first read
  // included), so every read on this store until the scope ends sees the database as it was at
  // this call, whatever other connections commit meanwhile. SQLite "BEGIN" (deferred) and a
  // read; PostgreSQL "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" and a read. Ends by the
  // scope's commit() or rollback(); nothing may be written in it. Fails inside an open
  // transaction. Keep it short: while it is open an SQLite log cannot restart from its
  // beginning (the log grows), and PostgreSQL keeps the row versions it may still see.
  Result<Transaction> begin_read_snapshot();

  // The switch that stops this store's writes (never null on an open store): held after a
  // failed log sync until rewrite_unsynced_log() succeeds, stopped by an SQLite statement of
  // this store or of its readers that finds the file damaged (error kind kDamaged) when the
  // file's own check confirms it, until a later check finds it whole (WriteStop::confirm_damage;
  // a row whose text does not read is kCorrupt and stops nothing). While stopped, every write,
  // every transaction begun and every commit not yet made fails before writing, with the stop's
  // error, and the SQLite checkpointer copies nothing more. It also keeps the last refusal of
  // the disk (kStorage) of this store or its readers until a transaction commits
  // (WriteStop::failing), which stops nothing.
  const std::shared_ptr<WriteStop>& write_stop() const;

  // After a failed sync of the SQLite log (the syncer's, Transaction::commit_leaving_log_sync):
  // writes everything written to the log since its last good sync again and syncs it
  // (LogFileAccess::rewrite_unsynced), under the write lock, outside a transaction. Once it
  // succeeds the log on the disk holds every commit made so far, and writing may go on. Fails
  // (kStorage) while the disk still fails; kInvalid on PostgreSQL and in-memory stores.
  Result<void> rewrite_unsynced_log();

  // Runs `body` (returning std::expected<T, E>) in one transaction: committed when it succeeds,
  // rolled back when it fails (its error is returned unchanged). A failure to begin or commit
  // is returned as E constructed from the store's Error (or as wrap_error(error)).
  template <class F, class W>
  std::invoke_result_t<F&> transaction(F&& body, W&& wrap_error);
  template <class F>
  std::invoke_result_t<F&> transaction(F&& body);
  // Runs `body` (returning std::expected) in a scope whose failure its caller ignores. Inside a
  // transaction on PostgreSQL the end of the scope (and of every scope in it) is not waited for:
  // when one of its writes fails later, the scope alone is undone, what followed it is sent again,
  // and nothing reports the failure.
  template <class F>
  void best_effort(F&& body);

  // While a transaction is open: when the engine itself ended it (a full disk or an I/O error
  // rolls back the whole transaction, not only the statement that met it), the error that did.
  // Every write and every scope begun until the outermost scope ends then fails with it, so
  // nothing lands outside the transaction its caller meant.
  std::optional<Error> lost_transaction() const;

  // --- read snapshots ---------------------------------------------------------------------
  // A second connection to the same database for reading only, with this store's keys (SQLite
  // opens the file again without creating, checkpointing or migrating anything; PostgreSQL
  // connects to the same URL). An in-memory database has no second connection: an error.
  // It reads only what never changes once the store is open (the location and the keys), so
  // any thread may call it, also while another uses the store. The reader shares this store's
  // write stop: damage it meets stops this store's writes.
  Result<Store> open_reader(const ReaderOptions& options = {}) const;
  // A memory database (no second connection, no file).
  bool in_memory() const;

  // For a reader, SQLite: copies what it can of the write-ahead log into the database file (a
  // passive checkpoint, which waits for nobody); true when the whole log is copied. A read snapshot
  // begun on a wholly copied log reads only the database file, and so lets the writer restart
  // the log from its beginning while the snapshot is open. PostgreSQL: false.
  bool checkpoint_log();

  // Every row's key ("skill_id/action_class" for lanes) and json text of `table`, in the
  // order of list_keyed_json, read a row or a batch at a time: memory holds a batch, not the
  // table. Only inside a transaction (begin_read_snapshot()) on PostgreSQL. It must not outlive the
  // Store, and the store runs nothing else while a SQLite scan is open.
  class RowCursor;
  Result<RowCursor> scan_keyed_json(Table table);

  // --- schema -------------------------------------------------------------------------------
  // The schema batch (run by every constructor).
  Result<void> migrate();
  // The one-time rewrite of plain envelopes and escrow rows in the encrypted form, under the
  // meta marker "payload_encryption_v1" = "complete" (run by every constructor).
  Result<void> migrate_payload_encryption();
  // The one-time indexing of the escrow rows held before the watch path index existed, under
  // the meta marker "escrow_watch_paths_v1" = "complete" (run by every constructor). Rows that
  // do not decode under the payload key are left out, as list_escrow leaves them out.
  Result<void> migrate_watch_paths();

  // The state view's columns (schema.h): the view columns, the figure columns and the arrival
  // order (seq), each added once under its meta marker ("state_view_index_v1",
  // "state_view_figures_v1", "state_view_order_v1" = "complete"; the rows stored before the
  // arrival order numbered in the order the table held them, in the transaction that adds it);
  // the rows filed under a blank room key and the held attempts counted as waiting for GitHub
  // computed again once under the current rules ("state_view_blank_rooms_v1",
  // "state_view_github_wait_v1"). Then, at every open, the rows whose columns are empty (stored
  // before the columns, or written by an earlier release that does not write them) are
  // numbered after every other row and filled, in set-based statements and chunks of rows (a
  // transaction each), and the indexes are created if missing. Whether any row is to fill is
  // read from a partial index, empty when none is. Run by every constructor, after the schema
  // batch and before the other migrations (which write and list rows with the columns). Work
  // that lasts over a second prints one line on standard output saying so, with the number of
  // rows. Envelope and escrow rows that do not decode, and record rows that do not read, are
  // left out, as the lists leave them out (and are tried again at the next open).
  Result<void> migrate_view_columns();

  // --- the state view's reads ----------------------------------------------------------------
  // Runs `query` (schema.h) with its text parameters and hands each row's columns to `visit`
  // in place. SQLite steps the statement; PostgreSQL fetches through a cursor a batch at a
  // time, so only inside a transaction (begin_read_snapshot()). Nothing else may run on the
  // store meanwhile.
  Result<void> visit_view(ViewQuery query, std::initializer_list<std::string_view> params,
                          const ColumnsVisitor& visit) const;
  // One attempt's rows of `table` (decisions, receipts or escrow) as (key, json), found by the
  // attempt's key, not by a scan: those of arrival `from` (nanoseconds, record_nanos, as text)
  // on and, with `project`, of that project key (a receipt row through its attempt's decision).
  // Receipt rows in the order of their full list. Any other table is refused (kInvalid).
  Result<std::vector<std::pair<std::string, std::string>>> attempt_view_rows(
      Table table, std::string_view attempt_id, std::string_view from,
      std::optional<std::string_view> project) const;

  // --- generic operations on the JSON tables -----------------------------------
  // lanes has no single key column: put/get/delete on it fail.
  Result<void> put_json(Table table, std::string_view key, std::string_view json);
  Result<std::optional<std::string>> get_json(Table table, std::string_view key) const;
  // The json texts of all rows: in arrival order for decisions, receipts, escrow and
  // transitions (schema.h in_arrival_order), in the engine's order for the other tables.
  Result<std::vector<std::string>> list_json(Table table) const;
  // Every row's key ("skill_id/action_class" for lanes) and json text, in list_json's order.
  Result<std::vector<std::pair<std::string, std::string>>> list_keyed_json(Table table) const;
  // The same rows handed to `visit` in place, without a copy of either text (PostgreSQL, inside
  // a transaction: fetched through a cursor a batch at a time; nothing else may run on the
  // store meanwhile).
  Result<void> visit_keyed_json(Table table, const RowVisitor& visit) const;
  // No row with that key is not an error. Escrow rows go with delete_escrow, which keeps the
  // watch path index.
  Result<void> delete_json(Table table, std::string_view key);

  // --- lists of the plain record tables ---------------------------------------------------------
  // The records of every row, in list_json's order. A row that does not read is skipped and
  // named in `unreadable`, never dropping the rest; each such row is reported once per process on
  // standard error with its table and key. A failure to read the table is an error.
  Result<Rows<records::GatewayDecision>> list_decisions() const;
  Result<Rows<records::ReceiptChain>> list_receipts() const;
  Result<Rows<records::SkillLane>> list_lanes() const;
  Result<Rows<records::AutonomyTransition>> list_transitions() const;
  Result<Rows<records::ProjectRecord>> list_projects() const;

  // --- meta, lanes, receipts, credentials, health --------------------------------------------
  // The reads of one row below (meta, lanes, projects) name a row they cannot read (a value
  // that is not text, a record that does not read) in their error, of kind corrupt, as
  // "unreadable row KEY in `TABLE`: " and the reason (a lane's key is "skill_id/action_class"),
  // and print that line once per process on standard error after "store: ".
  Result<std::optional<std::string>> get_meta(std::string_view key) const;
  Result<void> set_meta(std::string_view key, std::string_view value);
  // No row with that key is not an error.
  Result<void> delete_meta(std::string_view key);
  // Moves the receipt chain's head (meta::kChainHead) from `from` (nullopt: no head yet) to
  // `to` in the open transaction, only while the stored head is still `from`: a gateway moves
  // the head only from the head it read, so no two receipts can link to one head, whatever
  // happened to the lock that keeps other gateways off. When the head moved meanwhile (another
  // gateway appended), the whole transaction fails with chain_head_moved_error() (kUnavailable)
  // and nothing of it is stored: this call or a later one meets the failure (PostgreSQL may
  // answer it only at a later wait, the commit at the latest), and every operation fails with it
  // until the outermost scope ends, which then doubts that lock (WriteStop::doubt_lock). A head,
  // once stored, is never deleted: a missing row is taken as no head whatever `from` says. Only
  // inside a transaction.
  Result<void> move_chain_head(std::optional<std::string_view> from, std::string_view to);
  // The values of those of `keys` that are set, by key, read in one statement.
  Result<std::map<std::string, std::string>> get_meta_many(
      const std::vector<std::string>& keys) const;
  // Every meta row whose key begins with `prefix` (not empty), key and value handed to `visit`
  // in place, in no particular order.
  Result<void> visit_meta_prefixed(std::string_view prefix, const RowVisitor& visit) const;
  // get_meta_many and get_lane read together (PostgreSQL: in one round trip); the result is
  // defined in store/meta_and_lane.h.
  struct MetaAndLane;
  Result<MetaAndLane> get_meta_many_and_lane(const std::vector<std::string>& keys,
                                             std::string_view skill_id,
                                             std::string_view action_class) const;
  Result<std::optional<records::SkillLane>> get_lane(std::string_view skill_id,
                                                     std::string_view action_class) const;
  Result<void> put_lane(const records::SkillLane& lane);
  Result<void> put_receipt(const records::ReceiptChain& chain);
  Result<std::optional<std::string>> get_credential(std::string_view provider,
                                                    std::string_view subject) const;
  // Upsert; a new row gets the current time ("+00:00" form) as created_at and updated_at, an
  // existing row keeps created_at.
  Result<void> put_credential(std::string_view provider, std::string_view subject,
                              std::string_view ciphertext);
  // Nothing when the database answers now.
  Result<void> ping() const;
  // Nothing when the store can write now: on a file, its file system has kWriteProbeRoom
  // free, and the file is as far below the file-size limit; then one transaction writes a meta row
  // (meta::kWriteProbe), removes it again and commits, so the disk takes its pages and, on a file,
  // the sync of the log; nothing is left stored; and under a file-size limit the log, as that
  // commit left it, is also kWriteProbeRoom below the limit (else the probe fails, though it
  // committed). (The room is asked for because a commit that failed on a full disk or at the
  // limit leaves the log longer than what it holds, and small commits then fit where it failed.)
  // Only a probe that succeeds ends WriteStop::failing.
  static constexpr uint64_t kWriteProbeRoom = uint64_t{1} << 20;
  Result<void> probe_write();

  // --- typed operations on the record tables --------------------------------------------------
  // What the state view reads of an attempt's envelope, kept on its decision row: texts, empty
  // for a decision whose envelope is not known; data_surfaces "1" or "0".
  struct ViewFacts {
    std::string project_key;
    std::string skill_id;
    std::string action_class;
    std::string data_surfaces;
  };
  static ViewFacts view_facts(const records::CanonicalActionEnvelope& envelope);
  // The facts from `facts`; the one-argument form reads them from the stored envelope (store
  // the envelope first).
  Result<void> put_decision(const records::GatewayDecision& decision, const ViewFacts& facts);
  Result<void> put_decision(const records::GatewayDecision& decision);
  Result<void> put_transition(const records::AutonomyTransition& transition);
  Result<void> put_project(const records::ProjectRecord& project);
  Result<std::optional<records::ProjectRecord>> get_project(std::string_view project_id) const;

  // Encrypted rows: written as "enc:v1:..." with a fresh nonce; a row that does
  // not decode is an error for the reads by key and is skipped by the lists (with one warning
  // per table and process on standard error).
  Result<void> put_envelope(const records::CanonicalActionEnvelope& envelope);
  // put_envelope in two steps. The sealed row (the envelope's JSON under the payload key) needs
  // only the key, which never changes once the store is open: seal_envelope_row is safe on any
  // thread, also while another thread uses the store.
  Result<std::string> seal_envelope_row(const records::CanonicalActionEnvelope& envelope) const;
  Result<void> put_envelope_row(std::string_view attempt_id, std::string_view sealed_row);
  Result<void> put_escrow(const records::EscrowRecord& escrow);
  Result<std::optional<records::CanonicalActionEnvelope>> get_envelope(
      std::string_view attempt_id) const;
  Result<std::optional<records::EscrowRecord>> get_escrow(std::string_view attempt_id) const;
  Result<std::vector<records::CanonicalActionEnvelope>> list_envelopes() const;
  Result<std::vector<records::EscrowRecord>> list_escrow() const;

  // Held attempts and the watch path index: put_escrow also indexes the files a folder-watch
  // attempt names (records::watch_attempt_paths; an escrow row's envelope is its attempt's and
  // never changes, so its index rows are only ever added), delete_escrow removes the row and
  // then its index rows. held_watch_attempts gives, sorted, the ids of the indexed attempts
  // that name any of `paths` (byte for byte), reading the index only: no escrow row is read or
  // decoded, so the cost grows with the paths and the answer, not with what is held.
  Result<void> delete_escrow(std::string_view attempt_id);
  Result<std::vector<std::string>> held_watch_attempts(const std::vector<std::string>& paths) const;
  // Escrow rows decoded on this handle so far (get_escrow, list_escrow, decode_escrow_row): tells
  // a test whether a path decodes any.
  uint64_t escrow_rows_decoded() const;

  // The row decoders under this store's payload key.
  Result<records::CanonicalActionEnvelope> decode_envelope_row(std::string_view stored) const;
  Result<records::EscrowRecord> decode_escrow_row(std::string_view stored) const;

 private:
  // The group transactions drive the protocol below (store/group_commit.h).
  friend class detail::SqliteGroupTransaction;
  friend class detail::PostgresGroupTransaction;

  explicit Store(std::unique_ptr<detail::StoreState> state);

  // The named error of the first of `keys` whose meta row does not read alone (get_meta);
  // nothing when each reads.
  std::optional<Error> unreadable_meta_row(const std::vector<std::string>& keys) const;

  // The scope of best_effort().
  Result<Transaction> begin_best_effort();
  // A scope inside a transaction whose end (and the end of every scope in it) is not waited for
  // on PostgreSQL: end it with Transaction::commit_unconfirmed(). When one of its writes fails
  // later, it alone is undone, what followed it is sent again, and once the outermost scope has
  // committed, unconfirmed_failure() of its ticket gives the failure. On SQLite, or as the
  // outermost scope, an ordinary scope.
  Result<Transaction> begin_unconfirmed();
  // The failure that undid the scope of `ticket` (commit_unconfirmed) in the current or last
  // transaction; nullopt when none did. Ask after the outermost commit: until then a failure may
  // still be found.
  std::optional<Error> unconfirmed_failure(uint64_t ticket) const;
  // PostgreSQL, inside a transaction, until it ends: the meta rows and lanes that
  // get_meta_many_and_lane reads, or that this store writes, are kept, and a later
  // get_meta_many_and_lane of kept rows answers from them without asking the server. Nothing
  // else writes those rows meanwhile but through this store (one gateway per database). Since
  // what a scope of begin_unconfirmed() then computes may rest on an earlier such scope's
  // writes, a late failure of one of them undoes it with everything that followed it:
  // undone_from() gives its ticket, and its caller runs the following work again. Nothing on
  // SQLite.
  void keep_reads();
  // Reads these meta rows and lanes (skill_id, action_class) into the rows a PostgreSQL group
  // transaction keeps (store/group_commit.h), in one round trip, so that the group's later
  // get_meta_many_and_lane of them asks the server nothing. Nothing outside a group
  // transaction, and nothing on SQLite, whose reads cost no round trip.
  Result<void> prefetch(const std::vector<std::string>& meta_keys,
                        const std::vector<std::pair<std::string, std::string>>& lanes);

  // Once, after a late failure undid the scope of this ticket and what followed it.
  std::optional<uint64_t> undone_from();
  // A descriptor of its own on the SQLite write-ahead log, for syncing it from another thread
  // (see Transaction::commit_leaving_log_sync), opened once and kept; null for PostgreSQL and
  // in-memory stores, and while the log is not open.
  std::shared_ptr<const LogSync> log_sync();

  // Of migrate_view_columns: the rows of the four tables in arrival order (`all`), or those to
  // fill; numbers the rows of `table` without seq after its others (true when it had any to
  // fill); fills the rows of `table` to fill, a chunk at a time.
  Result<uint64_t> count_view_rows(bool all) const;
  // `unnumbered` (SQLite): the rows without seq, numbered by their rowid as they are filled.
  Result<bool> number_view_rows(Table table);
  Result<void> fill_view_rows(Table table, bool unnumbered);

  // SQLite: the next arrival number of `table` (schema.h in_arrival_order), inside a
  // transaction.
  Result<int64_t> next_arrival(Table table);
  // Runs `write` (Result<void>(std::string_view seq)) that writes a row of `table`: on SQLite
  // with the table's next arrival number, in a transaction of its own when none is open; on
  // PostgreSQL with an empty text, the row numbered by the sequence.
  template <class Write>
  Result<void> put_in_arrival_order(Table table, Write&& write);

  // Adds the index rows of a held attempt (put_escrow, migrate_watch_paths).
  Result<void> index_watch_paths(const records::EscrowRecord& escrow);
  static Result<Store> finish_open(std::unique_ptr<detail::StoreState> state);

  std::unique_ptr<detail::StoreState> state_;
};

// One open transaction scope (see Store::begin_transaction). Ends by commit() or rollback();
// destroyed while open, it rolls back. It must not outlive the Store's state (the Store may be
// moved meanwhile).
class Store::Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // Outermost scope: COMMIT; a failure rolls back and is returned, so no transaction stays
  // open. Inner scope: hands the decision to the outer one. Fails when the scope already ended.
  Result<void> commit();

  void rollback();

 private:
  friend class Store;
  friend class detail::SqliteGroupTransaction;
  friend class detail::PostgresGroupTransaction;
  explicit Transaction(detail::StoreState* state) : state_(state) {}

  // commit(), and with `stay_open_on_undo` an outermost COMMIT on PostgreSQL that meets a late
  // failure of a scope of begin_unconfirmed() under Store::keep_reads is not run: the scope and
  // what followed it are undone (Store::undone_from), the transaction stays open and this
  // scope with it. The ticket of Store::unconfirmed_failure() for a scope of
  // begin_unconfirmed() (0 for a scope ended now, whose failure this reports itself).
  Result<uint64_t> end(bool stay_open_on_undo);
  // As commit(), but the outermost SQLite scope leaves the log's commit sync to `sync`: when
  // this answers true, the commit is visible but durable only once sync.sync() has succeeded,
  // and the caller must not report it durable before. Other scopes and backends answer false.
  Result<bool> commit_leaving_log_sync(const LogSync& sync);
  bool open() const { return state_ != nullptr; }

  detail::StoreState* state_ = nullptr;  // null once ended
};

class Store::RowCursor {
 public:
  struct State;
  explicit RowCursor(std::unique_ptr<State> state);
  RowCursor(RowCursor&&) noexcept;
  RowCursor& operator=(RowCursor&&) noexcept;
  ~RowCursor();
  // The next row into `key` and `json`; false after the last.
  Result<bool> next(std::string& key, std::string& json);

 private:
  std::unique_ptr<State> state_;
};

// A time as the state view's index keeps it: nanoseconds since the epoch, clamped to 64 bits
// (exact from 1677 to 2262).
int64_t record_nanos(const records::Timestamp& t);

// The records of a list of JSON texts, in the same order, or, for the first text that does not
// read, an error of kind kCorrupt with the reader's text (used after list_json on decisions,
// receipts, lanes, transitions and projects).
template <class T>
Result<std::vector<T>> parse_rows(const std::vector<std::string>& texts) {
  std::vector<T> out;
  out.reserve(texts.size());
  for (const std::string& text : texts) {
    auto record = T::from_json(text);
    if (!record) return std::unexpected(Error(ErrorCode::kCorrupt, record.error().to_string()));
    out.push_back(std::move(*record));
  }
  return out;
}

template <class F, class W>
std::invoke_result_t<F&> Store::transaction(F&& body, W&& wrap_error) {
  using Answer = std::invoke_result_t<F&>;
  auto scope = begin_transaction();
  if (!scope) return Answer(std::unexpect, wrap_error(std::move(scope.error())));
  Answer result = body();
  if (!result) return result;  // the scope's destructor rolls back
  if (auto committed = scope->commit(); !committed) {
    return Answer(std::unexpect, wrap_error(std::move(committed.error())));
  }
  return result;
}

template <class F>
void Store::best_effort(F&& body) {
  auto scope = begin_best_effort();
  if (!scope) return;
  auto result = body();
  if (!result) return;  // the scope's destructor rolls back
  (void)scope->commit();
}

template <class F>
std::invoke_result_t<F&> Store::transaction(F&& body) {
  using Failure = typename std::invoke_result_t<F&>::error_type;
  return transaction(std::forward<F>(body), [](Error error) { return Failure(std::move(error)); });
}

}  // namespace quor::store
