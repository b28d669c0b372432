#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "store/error.h"

struct pg_conn;

namespace quor::store {

// One persistent PostgreSQL connection through libpq's C API, in place of one connection per
// operation, so that an operation's statements can share one transaction: the promises stay
// (a bad URL or a dead server fails at connect(); ping() tells whether the server answers now).
//
// - The URL is checked with PQconninfoParse first; a URL that does not parse fails with the
//   fixed text "invalid PostgreSQL connection URL", so that no part of it (a password) reaches
//   an error text. So does a URL whose password libpq would split elsewhere than its writer
//   meant (an unencoded '@' or '/' in it), since the rest would be quoted as a host or a port.
//   Connection errors are scrubbed of the parsed password as a last line of defence, and of the
//   server's host and port, which name the infrastructure to whoever reads an answer.
// - Connecting waits at most the URL's connect_timeout, else 10 seconds, and never longer than
//   the statement time-out. A server that goes silent later is noticed by TCP keepalives and a
//   user time-out (kDeadPeerSettings), and the server notices a silent client the same way
//   (kServerDeadPeerOptions).
// - Every operation waits at most the statement time-out for the server (a stopped server never
//   answers, and every other caller waits for the store meanwhile). On time-out the connection
//   is dropped, since its state is unknown, and the operation fails with kTimedOutText.
// - A connection dropped without a word reaching the server (a break, a time-out) may live on
//   there with its open transaction and its locks: until the server's keepalives end it, or,
//   behind a relay (a pooler or proxy) that answers them, for as long as the relay keeps it.
//   The connection that replaces it ends it (kEndSessionSql) before its first statement, known
//   by the process id and start the server told at connect and by the name the connection gave
//   its session then (store/postgres_session_name.h): a pooler that handed that server session
//   to another client meanwhile has reset its name, and the other client's session is never
//   ended.
// - TLS follows the URL's sslmode (libpq's default "prefer" when it names none).
// - Notices ("relation already exists, skipping") are silenced.
// - Statements with parameters are named prepared statements, prepared once per connection
//   (again after a reconnect) with every parameter a text value ($1, $2, ...). Other single
//   statements go through the extended protocol unprepared (their texts vary: cursor names).
//   Batches and simple queries use PQsendQuery, outside pipeline mode.
// - Pipeline mode: inside a transaction, writes, BEGIN and SAVEPOINT are sent without waiting
//   for their answers; the next statement that needs an answer (a read, the release of a scope
//   that wrote, COMMIT) waits for all of them in the same round trip, and the first error among
//   them is its result (the server skips what follows an error). Outside a transaction every
//   statement waits for its own answer.
// - Outside a transaction, an operation that finds the connection broken replaces it and, when
//   the failure came from the broken connection, runs once more (every statement of the store
//   is an idempotent upsert, read or delete). Inside a transaction a broken connection fails
//   the operation; the connection is replaced at the next operation after the rollback. After a
//   failed replacement or a time-out, operations fail at once with that text for kRetryPause
//   rather than each waiting for a server that does not answer.
//
// Move-only; the destructor closes the connection. One thread at a time.
class PostgresConnection {
 public:
  static constexpr std::chrono::seconds kDefaultConnectTimeout{10};
  static constexpr std::chrono::milliseconds kDefaultStatementTimeout{30000};
  static constexpr std::chrono::milliseconds kRetryPause{1000};

  // A session at the server: its backend's process id and that process's start, in
  // microseconds since 1970, which tell it from a later session given the same process id, and
  // the name this gateway gave it (new_session_name), which a pooler clears before it hands the
  // backend to another client.
  struct ServerSession {
    std::string pid;
    std::string started;
    std::string name;
  };
  // Names this session $1 and answers its backend's process id and start, as ServerSession
  // holds them. The process id is the server's own: a pooler gives libpq a key of its own in
  // its place (PQbackendPID).
  static constexpr std::string_view kNameSessionSql =
      "SELECT pid, (extract(epoch FROM backend_start) * 1000000)::bigint "
      "FROM pg_stat_activity, set_config('application_name', $1, false) "
      "WHERE pid = pg_backend_pid()";
  // Ends the session with process id $1 when it is the one that started at $2, still bears the
  // name $3, and is not the asking one: a row "t" when it was signalled, "f" when it had just
  // ended, none when it is not that session (any more). The checks and the signal are one
  // statement, so a session that took that process id or that name in between is never
  // signalled. A role may end its own sessions; the server refuses (an error) where it may not.
  static constexpr std::string_view kEndSessionSql =
      "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid = $1::integer "
      "AND (extract(epoch FROM backend_start) * 1000000)::bigint = $2::bigint "
      "AND application_name = $3 AND pid <> pg_backend_pid()";

  // "the database did not answer within N ms"
  static std::string timed_out_text(std::chrono::milliseconds timeout);

  // A libpq connection keyword and its value.
  using Setting = std::pair<std::string_view, std::string_view>;
  // The libpq settings of every connection (and reconnection) unless its URL sets them itself:
  // TCP keepalives and a user time-out, so that a server that went silent (it crashed or failed
  // over, the network drops its packets, a NAT forgot the connection) ends the connection after
  // about 5 + 3 x 1 s idle, or 5 s of data sent and not acknowledged, instead of leaving a
  // statement to wait out the statement time-out.
  static constexpr Setting kDeadPeerSettings[] = {
      {"keepalives", "1"},       {"keepalives_idle", "5"},     {"keepalives_interval", "1"},
      {"keepalives_count", "3"}, {"tcp_user_timeout", "5000"},
  };
  // The same on the server's side of every connection, as server settings in libpq's `options`
  // (PostgreSQL 12 or later): a session whose client went silent ends within about 8 s, and
  // with it its locks and its open transaction, instead of after the server's own keepalives
  // (about 2 h 11 min at their defaults). The URL's `options` (else the default options given
  // to connect) come after these, so a setting it names wins: the server applies them in order.
  static constexpr std::string_view kServerDeadPeerOptions =
      "-c tcp_keepalives_idle=5 -c tcp_keepalives_interval=1 -c tcp_keepalives_count=3 "
      "-c tcp_user_timeout=5000";
  // `default_options`: libpq's `options` for a URL that sets none, as libpq itself takes them
  // from PGOPTIONS (which the configuration reads) only when no `options` is given, and one
  // always is.
  static Result<PostgresConnection> connect(
      const std::string& url,
      std::chrono::milliseconds statement_timeout = kDefaultStatementTimeout,
      std::string_view default_options = {});

  PostgresConnection(PostgresConnection&& other) noexcept;
  PostgresConnection& operator=(PostgresConnection&& other) noexcept;
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;
  ~PostgresConnection();

  Result<void> execute_batch(std::string_view sql);
  Result<void> execute(std::string_view sql, std::initializer_list<std::string_view> params);
  // execute() of a compare-and-set that fails with a not-null violation (SQLSTATE 23502) when
  // what it guards moved since its caller read it (store/schema.h compare_and_set_meta_sql). Only
  // inside a transaction. Such a failure, met now or by a later wait, is `moved`, and ends the
  // transaction: no scope of it is undone alone or sent again, lost_transaction() and every
  // later operation give `moved` until rollback(), and fence_failure() tells it apart from a
  // broken connection.
  Result<void> execute_fenced(std::string_view sql, std::initializer_list<std::string_view> params,
                              Error moved);
  const std::optional<Error>& fence_failure() const { return fence_failed_; }
  Result<std::optional<std::string>> query_one(std::string_view sql,
                                               std::initializer_list<std::string_view> params);
  // Columns 0 and 1 of every row as texts, in the engine's order.
  Result<std::vector<std::pair<std::string, std::string>>> query_pairs(
      std::string_view sql, std::initializer_list<std::string_view> params = {});
  Result<std::vector<std::string>> query_all(std::string_view sql,
                                             std::initializer_list<std::string_view> params);
  // Columns 0 and 1 of every row, handed to `visit` in place without a copy.
  Result<void> query_visit(std::string_view sql, const RowVisitor& visit,
                           std::initializer_list<std::string_view> params = {});
  // query_pairs of the first statement and query_one of the second, sent together: one round
  // trip.
  Result<std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>>>
  query_pairs_and_one(std::string_view pairs_sql,
                      std::initializer_list<std::string_view> pairs_params,
                      std::string_view one_sql, std::initializer_list<std::string_view> one_params);
  // "SELECT 1" as a simple query, rows discarded.
  Result<void> ping();
  // For a connection that only waits (a session lock's): query_one on this very connection
  // (never a new one), answered within `within`; fails when the connection is gone or does not
  // answer in time (then it is dropped).
  Result<std::optional<std::string>> probe(std::string_view sql,
                                           std::initializer_list<std::string_view> params,
                                           std::chrono::milliseconds within);

  Result<void> begin();
  Result<void> commit();
  void rollback();
  // The scopes inside a transaction. release() waits for the answers of the writes sent since
  // the last wait (their first error is its error), or is only sent when there are none;
  // rollback_to() undoes the scope's writes and releases it.
  Result<void> savepoint(std::string_view name);
  Result<void> release(std::string_view name);
  Result<void> rollback_to(std::string_view name);
  // release() that never waits. When one of the scope's statements fails later, the scope
  // alone is undone, what was sent after it is sent again, and undone_scope() of the returned
  // ticket gives the failure. A scope inside it that ended by release_later() ends with it; one
  // that ended by release_unconfirmed() keeps its own ticket and is undone alone.
  // A `rerunnable` scope is one whose work its caller can run again (see
  // undo_following_on_failure).
  Result<uint64_t> release_unconfirmed(std::string_view name, bool rerunnable = false);
  // The release of a scope inside one that will end by release_unconfirmed(): sent, never
  // waited for; a failure in it undoes that enclosing scope.
  Result<void> release_later(std::string_view name);
  // The failure that undid the scope of `ticket` in the current (or last) transaction; nullopt
  // when none has (after the commit: none did).
  std::optional<Error> undone_scope(uint64_t ticket) const;
  // While on (until the transaction ends): when a statement of a rerunnable unconfirmed scope
  // fails, what was sent after that scope is undone with it rather than sent again (its caller
  // built it from what the scope wrote). The wait that finds the failure fails with
  // kUndoneText, and so does every operation inside the scope that was open then (the
  // savepoint of the same name) until that scope ends; take_undone_from() then gives the
  // failed scope's ticket: its caller runs what followed it again. A COMMIT that meets such a
  // failure is not run: the transaction stays open.
  void undo_following_on_failure(bool on) { undo_following_ = on; }
  std::optional<uint64_t> take_undone_from() { return std::exchange(undone_from_, std::nullopt); }
  bool undone_waiting() const { return undone_from_.has_value(); }
  // Scopes undone after a late failure since the connection was made: a change tells that
  // what was written in the transaction is not what its caller last wrote.
  uint64_t undo_count() const { return undos_; }
  // Sends every statement without waiting, then waits once: each statement's rows, every
  // column as text (a NULL as empty). Fails with the first statement's error.
  Result<std::vector<std::vector<std::vector<std::string>>>> query_batch(
      const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& queries);
  // When a transaction was begun and the connection broke since: the connection's error.
  std::optional<Error> lost_transaction() const;

  // Columns 0 and 1 of the rows of a query, fetched through a cursor a batch at a time: for
  // tables too large to hold. Only inside a transaction; must not outlive the connection.
  class Scan {
   public:
    Scan(Scan&& other) noexcept
        : owner_(other.owner_),
          name_(std::exchange(other.name_, {})),
          batch_(std::move(other.batch_)),
          at_(std::exchange(other.at_, 0)) {}
    Scan& operator=(Scan&&) = delete;
    ~Scan();
    // The next row into `first` and `second`; false after the last.
    Result<bool> next(std::string& first, std::string& second);

   private:
    friend class PostgresConnection;
    Scan(PostgresConnection* owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    PostgresConnection* owner_;
    std::string name_;  // empty once closed
    std::vector<std::pair<std::string, std::string>> batch_;
    size_t at_ = 0;
  };
  static constexpr int kScanBatch = 256;  // rows a fetch
  Result<Scan> scan_pairs(std::string_view sql);
  // Every column of the rows of a query with parameters, fetched through a cursor a batch at a
  // time and handed to `visit` in place (memory holds one batch, never the result). Only inside
  // a transaction; one at a time per connection.
  Result<void> scan_columns(std::string_view sql, std::initializer_list<std::string_view> params,
                            const ColumnsVisitor& visit);
  bool in_transaction() const { return in_transaction_; }
  // This connection's session, when the server told it at connect.
  const std::optional<ServerSession>& server_session() const { return session_; }
  // For a connection that only waits (it sends nothing more): its socket, readable when the
  // server sends something or closes it; -1 when there is none.
  int socket() const;
  // Reads what the server sent, without waiting; false once the connection is gone (the
  // server ended the session or went away). Never reconnects.
  bool consume_input();
  // "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY" and a first query, which takes the
  // transaction's snapshot now.
  Result<void> begin_read();

 private:
  struct Settings;
  PostgresConnection(pg_conn* conn, std::shared_ptr<const Settings> settings)
      : conn_(conn), settings_(std::move(settings)) {}

  struct Answer;
  struct Pending;
  using Clock = std::chrono::steady_clock;
  // Runs one statement (params empty and `simple`: a simple query) with the reconnect rule above.
  Result<Answer> run(std::string_view sql, std::initializer_list<std::string_view> params,
                     bool simple);
  Result<Answer> run_once(std::string_view sql, std::initializer_list<std::string_view> params,
                          bool simple, Clock::time_point deadline);
  // Sends one statement in pipeline mode without waiting (`write`: its failure is a write's,
  // which a later release must wait for).
  Result<void> send(std::string_view sql, std::initializer_list<std::string_view> params,
                    bool write);
  Result<void> send_kept(std::string_view sql, const std::vector<std::string_view>& params,
                         bool write);
  // After the error of owed[failed], which lies in a released unconfirmed scope: undoes that
  // scope and sends again what followed its release. False when that does not apply.
  bool replay_after(std::vector<Pending>& owed, size_t failed);
  // After the error of owed[failed], in a rerunnable scope: undoes that scope and drops what
  // followed it (undo_following_on_failure).
  Result<void> undo_following(const std::vector<Pending>& owed, size_t failed, Error error,
                              std::chrono::steady_clock::time_point deadline);
  // Inside a scope undone by undo_following: the error, and the end of that scope (`name`
  // given to a release or rollback_to) ends it.
  std::optional<Error> poisoned(std::string_view ending = {});
  // Forgets the mark of scope `name` (and of any scope opened inside it).
  void end_mark(std::string_view name);
  // Ends the pipeline's segment and reads every answer sent for; the first error, else the
  // last statement's result.
  Result<Answer> wait_answers(Clock::time_point deadline);
  Result<Answer> run_simple(std::string_view sql, Clock::time_point deadline);
  // The pause and the reconnect before a statement is sent (reconnecting only outside a
  // transaction).
  Result<void> ready_to_send(Clock::time_point deadline);
  Clock::time_point deadline() const;
  void drop_connection();
  // Ends the sessions given up (given_up_) from the new connection, keeping those it could not
  // ask about.
  void end_given_up(Clock::time_point deadline);
  bool broken() const;
  // A new connection in place of this one, by `deadline`.
  Result<void> reconnect(Clock::time_point deadline);
  // Drops the connection after `error` (a time-out, a failed reconnect); operations fail with it
  // until kRetryPause has passed.
  Error pause_after(Error error);
  std::string scrub(std::string text) const;
  Error connection_error() const;

  pg_conn* conn_ = nullptr;
  std::optional<ServerSession> session_;  // conn_'s, when the server told it
  // Sessions of connections dropped since the last connection that could ask about them.
  std::vector<ServerSession> given_up_;
  static constexpr size_t kGivenUpKept = 16;  // the oldest beyond are forgotten
  std::shared_ptr<const Settings> settings_;
  bool in_transaction_ = false;
  std::optional<Error> paused_error_;  // while Clock::now() < paused_until_
  Clock::time_point paused_until_{};
  unsigned scans_ = 0;  // cursors declared, for their names

  // Sent and not yet answered, in order; emptied by wait_answers.
  struct Pending {
    std::string prepared;  // a Prepare of this text; empty for a statement
    // Set while an unconfirmed scope is released (release_unconfirmed): what it takes to send
    // the statement again after that scope is undone.
    std::string sql;
    std::vector<std::string> params;
    bool write = false;
    std::string scope;           // the released unconfirmed scope the statement belongs to
    uint64_t ticket = 0;         // that scope's
    bool rerunnable = false;     // that scope's
    bool ends_scope = false;     // the release of `scope`
    std::optional<Error> fence;  // execute_fenced's statement: the error of its mismatch
  };
  std::vector<Pending> pending_;
  // Open scopes and where in pending_ their savepoint was sent (0: before it).
  std::vector<std::pair<std::string, size_t>> scope_marks_;
  bool keep_for_replay_ = false;  // an unconfirmed scope was released and is not yet answered
  uint64_t tickets_ = 0;          // given by release_unconfirmed
  // Unconfirmed scopes undone in this transaction, by ticket; emptied by begin().
  std::unordered_map<uint64_t, Error> undone_;
  bool undo_following_ = false;
  std::optional<uint64_t> undone_from_;
  std::optional<std::pair<std::string, Error>> poison_;  // the open scope undone, and why
  std::optional<Error> fence_failed_;  // execute_fenced's, until the transaction ends
  uint64_t undos_ = 0;
  // Set by query_batch while it waits: every statement's result, in order.
  std::vector<std::vector<std::vector<std::string>>>* collected_ = nullptr;
  size_t pending_writes_ = 0;                              // writes among them
  std::unordered_map<std::string, std::string> prepared_;  // text -> name, this connection's
  unsigned statements_ = 0;                                // names given, for new names
};

}  // namespace quor::store
