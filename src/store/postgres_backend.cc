#include "store/postgres_backend.h"

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <utility>

#include "store/postgres_session_name.h"
#include "store/schema.h"

namespace quor::store {
namespace {

constexpr Oid kTextOid = 25;  // pg_type "text"
constexpr std::string_view kInvalidUrl = "invalid PostgreSQL connection URL";

void ignore_notice(void* /*arg*/, const char* /*message*/) {}

std::string trim_trailing_space(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\t')) {
    text.pop_back();
  }
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A password with an unencoded '@' or '/' makes libpq split the URL elsewhere than its writer
// meant, and the rest of the password would then be quoted as a host or a port in the
// connection error. So: the password the writer meant (between "user:" and the last '@'
// before any '?') must be the one libpq parsed, else the URL is refused as invalid.
bool password_parsed_as_written(std::string_view url, std::string_view parsed_password) {
  size_t start = std::string_view::npos;
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (url.starts_with(scheme)) start = scheme.size();
  }
  if (start == std::string_view::npos) return true;  // key=value form: no such ambiguity
  const std::string_view rest = url.substr(start, url.find('?', start) - start);
  const size_t at = rest.rfind('@');
  if (at == std::string_view::npos) return true;
  const std::string_view userinfo = rest.substr(0, at);
  const size_t colon = userinfo.find(':');
  if (colon == std::string_view::npos) return true;
  return percent_decode(userinfo.substr(colon + 1)) == parsed_password;
}

struct ResultClear {
  void operator()(PGresult* result) const { PQclear(result); }
};

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or `deadline` passes; false on the deadline. An error
// or hang-up on the socket counts as ready: the next libpq call reports it.
bool wait_socket(int fd, short events, Clock::time_point deadline) {
  if (fd < 0) return true;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd entry{fd, events, 0};
    const int ready = ::poll(&entry, 1, static_cast<int>(std::min<long long>(left, INT_MAX)));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;
  }
}

// Takes out of a libpq connection error the server's address, which tells whoever reads an
// answer where the database runs: "connection to server at \"H\" (A), port P failed: ...",
// "connection to server on socket \"S\" failed: ...", "could not translate host name \"H\"
// to address", and any other quoted host name of the URL.
std::string without_server_address(std::string text, const std::vector<std::string>& hosts) {
  constexpr std::string_view kConnection = "connection to server ";
  for (size_t at = text.find(kConnection); at != std::string::npos;
       at = text.find(kConnection, at + 1)) {
    const size_t rest = at + kConnection.size();
    if (text.compare(rest, 4, "at \"") != 0 && text.compare(rest, 11, "on socket \"") != 0) {
      continue;
    }
    const size_t failed = text.find(" failed:", rest);
    const size_t line_end = text.find('\n', rest);
    if (failed == std::string::npos || (line_end != std::string::npos && failed > line_end)) {
      continue;
    }
    text.erase(rest - 1, failed - (rest - 1));
  }
  constexpr std::string_view kHostName = "host name \"";
  for (size_t at = text.find(kHostName); at != std::string::npos;
       at = text.find(kHostName, at + 1)) {
    const size_t close = text.find('"', at + kHostName.size());
    if (close == std::string::npos) break;
    text.erase(at + kHostName.size() - 2, close + 1 - (at + kHostName.size() - 2));
  }
  for (const std::string& host : hosts) {
    if (host.empty()) continue;
    const std::string quoted = "\"" + host + "\"";
    for (size_t at = text.find(quoted); at != std::string::npos; at = text.find(quoted, at)) {
      text.replace(at, quoted.size(), "the server");
    }
  }
  return text;
}

std::string_view sqlstate(const PGresult* failed) {
  const char* state = PQresultErrorField(failed, PG_DIAG_SQLSTATE);
  return state == nullptr ? std::string_view() : std::string_view(state);
}

// The kind of a failed statement's error: a server that is going away or not taking sessions
// (SQLSTATE classes 08, connection exception, and 57P, shut down, restarting, not yet
// accepting) cannot be reached, and a transaction the server rolled back to resolve a conflict
// with another session (class 40: a deadlock) failed for no fault of its own; one short of
// resources (class 53: disk full, out of memory, too many connections) or failing in its system
// (class 58: an I/O error) cannot store now; any other failure is the statement's own.
ErrorCode statement_error_code(const PGresult* failed) {
  const std::string_view code = sqlstate(failed);
  if (code.starts_with("08") || code.starts_with("57P") || code.starts_with("40")) {
    return ErrorCode::kUnavailable;
  }
  if (code.starts_with("53") || code.starts_with("58")) return ErrorCode::kStorage;
  return ErrorCode::kIo;
}

// A not-null violation: what a compare-and-set gives when its row moved.
constexpr std::string_view kNotNullViolation = "23502";

// The comma-separated values of a host list.
void add_hosts(std::vector<std::string>& out, std::string_view list) {
  while (!list.empty()) {
    const size_t comma = list.find(',');
    out.emplace_back(list.substr(0, comma));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
}

}  // namespace

// What a connection needs to connect again and to write its error texts.
struct PostgresConnection::Settings {
  std::string url;
  std::string password;            // only to scrub it from error texts
  std::vector<std::string> hosts;  // host and hostaddr values, scrubbed from error texts
  std::string options;             // libpq's `options`: kServerDeadPeerOptions, then the URL's
  std::chrono::milliseconds connect_timeout{0};
  std::chrono::milliseconds statement_timeout{0};
};

namespace {

// Names the session of a new connection, still in blocking mode, and reads its process id and
// start (PostgresConnection::kNameSessionSql), by `deadline`: nothing when the server does not
// tell; the error text when it does not answer in time or the connection fails.
std::expected<std::optional<PostgresConnection::ServerSession>, std::string> name_session(
    PGconn* conn, Clock::time_point deadline, std::chrono::milliseconds timeout) {
  std::string name = new_session_name();
  const char* values[] = {name.c_str()};
  if (PQsendQueryParams(conn, PostgresConnection::kNameSessionSql.data(), 1, nullptr, values,
                        nullptr, nullptr, 0) != 1) {
    return std::unexpected(std::string(PQerrorMessage(conn)));
  }
  std::optional<PostgresConnection::ServerSession> session;
  for (;;) {
    while (PQisBusy(conn) != 0) {
      if (!wait_socket(PQsocket(conn), POLLIN, deadline)) {
        return std::unexpected(PostgresConnection::timed_out_text(timeout));
      }
      if (PQconsumeInput(conn) == 0) return std::unexpected(std::string(PQerrorMessage(conn)));
    }
    PGresult* result = PQgetResult(conn);
    if (result == nullptr) return session;
    if (PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1 &&
        PQgetisnull(result, 0, 0) == 0 && PQgetisnull(result, 0, 1) == 0) {
      session = PostgresConnection::ServerSession{PQgetvalue(result, 0, 0),
                                                  PQgetvalue(result, 0, 1), std::move(name)};
    }
    PQclear(result);
  }
}

// A new connection by `deadline` and its session (name_session), or the error text
// (scrubbed by the caller), with kDeadPeerSettings. They come before the URL: libpq keeps the
// last value of a keyword, so what the URL says wins. `options` comes after it, since it holds
// the URL's own.
std::expected<std::pair<PGconn*, std::optional<PostgresConnection::ServerSession>>, std::string>
open_connection(const std::string& url, const std::string& options, Clock::time_point deadline,
                std::chrono::milliseconds timeout) {
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const auto& [keyword, value] : PostgresConnection::kDeadPeerSettings) {
    keywords.push_back(keyword.data());  // literals: NUL-terminated
    values.push_back(value.data());
  }
  keywords.push_back("dbname");
  values.push_back(url.c_str());
  keywords.push_back("options");
  values.push_back(options.c_str());
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  PGconn* conn = PQconnectStartParams(keywords.data(), values.data(), /*expand_dbname=*/1);
  if (conn == nullptr) return std::unexpected(std::string("out of memory"));
  const auto fail = [conn](std::string text) {
    PQfinish(conn);
    return std::unexpected(std::move(text));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(PQerrorMessage(conn));
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  while (status != PGRES_POLLING_OK) {
    if (status == PGRES_POLLING_FAILED) return fail(PQerrorMessage(conn));
    const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (!wait_socket(PQsocket(conn), events, deadline)) {
      return fail(PostgresConnection::timed_out_text(timeout));
    }
    status = PQconnectPoll(conn);
  }
  auto session = name_session(conn, deadline, timeout);
  if (!session) return fail(std::move(session.error()));
  // Sending never blocks: a server that stops reading cannot hold a caller past its deadline.
  if (PQsetnonblocking(conn, 1) != 0) return fail(PQerrorMessage(conn));
  return std::pair{conn, std::move(*session)};
}

}  // namespace

struct PostgresConnection::Answer {
  std::unique_ptr<PGresult, ResultClear> result;  // the last statement's
  std::unique_ptr<PGresult, ResultClear> before;  // the one sent before it, if any
};

std::string PostgresConnection::timed_out_text(std::chrono::milliseconds timeout) {
  return "the database did not answer within " + std::to_string(timeout.count()) + " ms";
}

Result<PostgresConnection> PostgresConnection::connect(const std::string& url,
                                                       std::chrono::milliseconds statement_timeout,
                                                       std::string_view default_options) {
  if (url.find('\0') != std::string::npos) {
    return std::unexpected(Error(ErrorCode::kInvalid, std::string(kInvalidUrl)));
  }
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parse_error);
  if (options == nullptr) {
    // The parser's text may quote the URL, password included: never pass it on.
    if (parse_error != nullptr) PQfreemem(parse_error);
    return std::unexpected(Error(ErrorCode::kInvalid, std::string(kInvalidUrl)));
  }
  auto settings = std::make_shared<Settings>();
  settings->url = url;
  settings->statement_timeout = statement_timeout;
  settings->connect_timeout = kDefaultConnectTimeout;
  std::string url_options(default_options);
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "options") url_options = option->val;  // also when empty, as libpq reads it
    if (option->val[0] == '\0') continue;
    if (keyword == "connect_timeout") {
      // libpq's own reading: whole seconds, and below 2 means 2 (0: no limit but ours).
      const int seconds = std::atoi(option->val);
      if (seconds > 0) settings->connect_timeout = std::chrono::seconds(std::max(seconds, 2));
    }
    if (keyword == "password") settings->password = option->val;
    if (keyword == "host" || keyword == "hostaddr") add_hosts(settings->hosts, option->val);
  }
  PQconninfoFree(options);
  settings->options = std::string(kServerDeadPeerOptions);
  if (!url_options.empty()) settings->options += " " + url_options;
  if (!password_parsed_as_written(url, settings->password)) {
    return std::unexpected(Error(ErrorCode::kInvalid, std::string(kInvalidUrl)));
  }

  const auto deadline =
      Clock::now() + std::min(settings->connect_timeout, settings->statement_timeout);
  PostgresConnection connection(nullptr, settings);
  auto conn = open_connection(url, settings->options, deadline,
                              std::min(settings->connect_timeout, settings->statement_timeout));
  if (!conn) {
    return std::unexpected(Error(ErrorCode::kUnavailable, connection.scrub(conn.error())));
  }
  connection.conn_ = conn->first;
  connection.session_ = std::move(conn->second);
  return connection;
}

PostgresConnection::PostgresConnection(PostgresConnection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      session_(std::exchange(other.session_, std::nullopt)),
      given_up_(std::move(other.given_up_)),
      settings_(std::move(other.settings_)),
      in_transaction_(std::exchange(other.in_transaction_, false)),
      paused_error_(std::move(other.paused_error_)),
      paused_until_(other.paused_until_),
      scans_(other.scans_),
      pending_(std::move(other.pending_)),
      scope_marks_(std::move(other.scope_marks_)),
      keep_for_replay_(std::exchange(other.keep_for_replay_, false)),
      tickets_(other.tickets_),
      undone_(std::move(other.undone_)),
      undo_following_(std::exchange(other.undo_following_, false)),
      undone_from_(std::exchange(other.undone_from_, std::nullopt)),
      poison_(std::exchange(other.poison_, std::nullopt)),
      fence_failed_(std::exchange(other.fence_failed_, std::nullopt)),
      undos_(other.undos_),
      pending_writes_(std::exchange(other.pending_writes_, 0)),
      prepared_(std::move(other.prepared_)),
      statements_(other.statements_) {}

PostgresConnection& PostgresConnection::operator=(PostgresConnection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    session_ = std::exchange(other.session_, std::nullopt);
    given_up_ = std::move(other.given_up_);
    settings_ = std::move(other.settings_);
    in_transaction_ = std::exchange(other.in_transaction_, false);
    paused_error_ = std::move(other.paused_error_);
    paused_until_ = other.paused_until_;
    scans_ = other.scans_;
    pending_ = std::move(other.pending_);
    scope_marks_ = std::move(other.scope_marks_);
    keep_for_replay_ = std::exchange(other.keep_for_replay_, false);
    tickets_ = other.tickets_;
    undone_ = std::move(other.undone_);
    undo_following_ = std::exchange(other.undo_following_, false);
    undone_from_ = std::exchange(other.undone_from_, std::nullopt);
    poison_ = std::exchange(other.poison_, std::nullopt);
    fence_failed_ = std::exchange(other.fence_failed_, std::nullopt);
    undos_ = other.undos_;
    pending_writes_ = std::exchange(other.pending_writes_, 0);
    prepared_ = std::move(other.prepared_);
    statements_ = other.statements_;
  }
  return *this;
}

PostgresConnection::~PostgresConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

std::string PostgresConnection::scrub(std::string text) const {
  if (!settings_) return trim_trailing_space(std::move(text));
  // Short passwords would match ordinary words of the message; libpq itself never quotes the
  // password, this is a second line of defence for malformed URLs.
  const std::string& password = settings_->password;
  if (password.size() >= 3) {
    for (size_t at = text.find(password); at != std::string::npos;
         at = text.find(password, at + 3)) {
      text.replace(at, password.size(), "***");
    }
  }
  return trim_trailing_space(without_server_address(std::move(text), settings_->hosts));
}

Error PostgresConnection::connection_error() const {
  if (conn_ == nullptr) {
    return Error(ErrorCode::kUnavailable, "connection to the database is closed");
  }
  const ErrorCode code =
      PQstatus(conn_) == CONNECTION_OK ? ErrorCode::kIo : ErrorCode::kUnavailable;
  return Error(code, scrub(PQerrorMessage(conn_)));
}

bool PostgresConnection::broken() const {
  return conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK;
}

void PostgresConnection::drop_connection() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  if (session_) {
    if (given_up_.size() == kGivenUpKept) given_up_.erase(given_up_.begin());
    given_up_.push_back(std::move(*session_));
    session_.reset();
  }
  // Prepared statements and answers owed belong to the connection that is gone.
  pending_.clear();
  pending_writes_ = 0;
  prepared_.clear();
  scope_marks_.clear();
  keep_for_replay_ = false;
}

Error PostgresConnection::pause_after(Error error) {
  drop_connection();
  paused_error_ = error;
  paused_until_ = Clock::now() + kRetryPause;
  return error;
}

Result<void> PostgresConnection::reconnect(Clock::time_point deadline) {
  if (!settings_) return std::unexpected(connection_error());
  drop_connection();
  in_transaction_ = false;
  const auto limit = std::min(deadline, Clock::now() + settings_->connect_timeout);
  auto conn =
      open_connection(settings_->url, settings_->options, limit, settings_->statement_timeout);
  if (!conn)
    return std::unexpected(pause_after(Error(ErrorCode::kUnavailable, scrub(conn.error()))));
  conn_ = conn->first;
  session_ = std::move(conn->second);
  end_given_up(deadline);
  return {};
}

void PostgresConnection::end_given_up(Clock::time_point deadline) {
  while (!given_up_.empty() && conn_ != nullptr && !broken()) {
    const ServerSession session = given_up_.back();
    // Ended, already gone, or refused (then it is the server's to end): each asked once.
    (void)run_once(kEndSessionSql, {session.pid, session.started, session.name}, /*simple=*/false,
                   deadline);
    if (conn_ == nullptr || broken()) return;  // asked again from the next connection
    given_up_.pop_back();
  }
}

PostgresConnection::Clock::time_point PostgresConnection::deadline() const {
  return Clock::now() + (settings_ ? settings_->statement_timeout : std::chrono::milliseconds(0));
}

Result<void> PostgresConnection::ready_to_send(Clock::time_point deadline) {
  if (!settings_) return std::unexpected(connection_error());
  if (in_transaction_ && fence_failed_) return std::unexpected(*fence_failed_);
  if (auto undone = poisoned()) return std::unexpected(std::move(*undone));
  if (paused_error_) {
    // A server that just failed to answer is not asked again at once by every caller.
    if (Clock::now() < paused_until_) return std::unexpected(*paused_error_);
    paused_error_.reset();
  }
  if (!in_transaction_ && broken()) return reconnect(deadline);
  if (conn_ == nullptr) return std::unexpected(connection_error());
  return {};
}

Result<void> PostgresConnection::send(std::string_view sql,
                                      std::initializer_list<std::string_view> params, bool write) {
  return send_kept(sql, std::vector<std::string_view>(params), write);
}

Result<void> PostgresConnection::send_kept(std::string_view sql,
                                           const std::vector<std::string_view>& params,
                                           bool write) {
  if (conn_ == nullptr) {
    if (paused_error_) return std::unexpected(*paused_error_);
    return std::unexpected(connection_error());
  }
  if (PQpipelineStatus(conn_) == PQ_PIPELINE_OFF && PQenterPipelineMode(conn_) == 0) {
    return std::unexpected(connection_error());
  }
  const size_t count = params.size();
  Pending statement;
  if (keep_for_replay_) {
    statement.sql = std::string(sql);
    statement.params.assign(params.begin(), params.end());
    statement.write = write;
  }
  if (count == 0) {
    // Texts without parameters vary (cursor names): unprepared, as an unnamed statement.
    const std::string text(sql);
    if (PQsendQueryParams(conn_, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) == 0) {
      return std::unexpected(connection_error());
    }
    pending_.push_back(std::move(statement));
    if (write) ++pending_writes_;
    return {};
  }
  std::vector<const char*> values;
  std::vector<int> lengths;
  const std::vector<int> formats(count, 1);  // binary text: exact bytes, no NUL needed
  values.reserve(count);
  lengths.reserve(count);
  for (std::string_view param : params) {
    if (param.size() > static_cast<size_t>(INT_MAX)) {
      return std::unexpected(Error(ErrorCode::kInvalid, "parameter too long"));
    }
    values.push_back(param.data() != nullptr ? param.data() : "");  // null would mean NULL
    lengths.push_back(static_cast<int>(param.size()));
  }
  auto known = prepared_.find(std::string(sql));
  if (known == prepared_.end()) {
    // Prepared in the same round trip as its first use; a failed Prepare is forgotten again
    // when its answer comes (wait_answers).
    std::string name = "quor_" + std::to_string(++statements_);
    const std::vector<Oid> types(count, kTextOid);
    const std::string text(sql);
    if (PQsendPrepare(conn_, name.c_str(), text.c_str(), static_cast<int>(count), types.data()) ==
        0) {
      return std::unexpected(connection_error());
    }
    Pending prepare;
    prepare.prepared = text;
    pending_.push_back(std::move(prepare));
    known = prepared_.emplace(text, std::move(name)).first;
  }
  if (PQsendQueryPrepared(conn_, known->second.c_str(), static_cast<int>(count), values.data(),
                          lengths.data(), formats.data(), /*resultFormat=*/0) == 0) {
    return std::unexpected(connection_error());
  }
  pending_.push_back(std::move(statement));
  if (write) ++pending_writes_;
  return {};
}

bool PostgresConnection::replay_after(std::vector<Pending>& owed, size_t failed) {
  const std::string& scope = owed[failed].scope;
  if (scope.empty()) return false;
  size_t end = failed;
  while (end < owed.size() && !(owed[end].ends_scope && owed[end].scope == scope)) ++end;
  if (end == owed.size()) return false;
  // The server skipped everything after the error: the scope's savepoint still stands, and
  // what followed its release never ran.
  pending_.clear();
  pending_writes_ = 0;
  keep_for_replay_ = false;
  if (!send("ROLLBACK TO SAVEPOINT " + scope, {}, /*write=*/true) ||
      !send("RELEASE SAVEPOINT " + scope, {}, /*write=*/true)) {
    return false;
  }
  // Scopes opened after the release are opened again below: their marks move with them.
  const size_t shift_from = end + 1;
  for (auto& [name, at] : scope_marks_) {
    at = at >= shift_from ? at - shift_from + pending_.size() : 0;
  }
  // Kept again: a later unconfirmed scope among them may fail in its turn.
  keep_for_replay_ = true;
  for (size_t i = shift_from; i < owed.size(); ++i) {
    Pending& entry = owed[i];
    if (!entry.prepared.empty()) continue;  // prepared again by send_kept as needed
    const std::vector<std::string_view> params(entry.params.begin(), entry.params.end());
    if (!send_kept(entry.sql, params, entry.write)) return false;
    pending_.back().scope = entry.scope;
    pending_.back().ticket = entry.ticket;
    pending_.back().rerunnable = entry.rerunnable;
    pending_.back().ends_scope = entry.ends_scope;
    pending_.back().fence = entry.fence;
  }
  return true;
}

Result<void> PostgresConnection::undo_following(const std::vector<Pending>& owed, size_t failed,
                                                Error error, Clock::time_point deadline) {
  const std::string scope = owed[failed].scope;
  pending_.clear();
  pending_writes_ = 0;
  keep_for_replay_ = false;
  undone_.emplace(owed[failed].ticket, std::move(error));
  undone_from_ = owed[failed].ticket;
  ++undos_;
  // The server skipped everything after the error. A scope open now under the same name (a
  // sibling of the failed one) and the scopes inside it were begun after it: they are gone
  // with it, and what runs in them fails until that scope ends.
  for (size_t i = 0; i < scope_marks_.size(); ++i) {
    if (scope_marks_[i].first != scope) continue;
    scope_marks_.erase(scope_marks_.begin() + static_cast<std::ptrdiff_t>(i), scope_marks_.end());
    poison_.emplace(scope, undone_error());
    break;
  }
  if (auto sent = send("ROLLBACK TO SAVEPOINT " + scope, {}, /*write=*/true); !sent) return sent;
  if (auto sent = send("RELEASE SAVEPOINT " + scope, {}, /*write=*/true); !sent) return sent;
  auto done = wait_answers(deadline);
  if (!done) return std::unexpected(done.error());
  return {};
}

std::optional<Error> PostgresConnection::poisoned(std::string_view ending) {
  if (!poison_) return std::nullopt;
  Error error = poison_->second;
  if (!ending.empty() && ending == poison_->first) poison_.reset();
  return error;
}

Result<std::vector<std::vector<std::vector<std::string>>>> PostgresConnection::query_batch(
    const std::vector<std::pair<std::string_view, std::vector<std::string_view>>>& queries) {
  const auto until = deadline();
  if (auto ready = ready_to_send(until); !ready) return std::unexpected(ready.error());
  // The batch is a segment of its own: an earlier statement's failure is not its own.
  if (!pending_.empty()) {
    if (auto owed = wait_answers(until); !owed) return std::unexpected(owed.error());
  }
  for (const auto& [sql, params] : queries) {
    if (auto sent = send_kept(sql, params, /*write=*/false); !sent) {
      return std::unexpected(sent.error());
    }
  }
  std::vector<std::vector<std::vector<std::string>>> rows;
  collected_ = &rows;
  auto answer = wait_answers(until);
  collected_ = nullptr;
  if (!answer) return std::unexpected(answer.error());
  if (rows.size() != queries.size()) return std::unexpected(connection_error());
  return rows;
}

Result<PostgresConnection::Answer> PostgresConnection::wait_answers(Clock::time_point deadline) {
  if (conn_ == nullptr) return std::unexpected(connection_error());
  const auto timed_out = [&] {
    return std::unexpected(
        pause_after(Error(ErrorCode::kUnavailable, timed_out_text(settings_->statement_timeout))));
  };
  const auto lost = [&] {
    Error error = connection_error();
    pending_.clear();
    pending_writes_ = 0;
    keep_for_replay_ = false;
    // A pipeline left half read cannot be used again.
    if (!broken()) drop_connection();
    return std::unexpected(std::move(error));
  };
  if (PQpipelineSync(conn_) == 0) return lost();
  // Send everything, reading meanwhile so that a server answering early is not stalled.
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return lost();
    if (!wait_socket(PQsocket(conn_), POLLIN | POLLOUT, deadline)) return timed_out();
    if (PQconsumeInput(conn_) == 0) return lost();
  }
  enum class Next { kResult, kTimedOut, kLost };
  const auto next_result = [&](PGresult*& out) {
    while (PQisBusy(conn_) != 0) {
      if (!wait_socket(PQsocket(conn_), POLLIN, deadline)) return Next::kTimedOut;
      if (PQconsumeInput(conn_) == 0) return Next::kLost;
    }
    out = PQgetResult(conn_);
    return Next::kResult;
  };
  Answer answer;
  std::unique_ptr<PGresult, ResultClear> failed;
  size_t failed_at = 0;
  std::vector<Pending> owed = std::exchange(pending_, {});
  pending_writes_ = 0;
  for (size_t at = 0; at < owed.size(); ++at) {
    const Pending& entry = owed[at];
    // Each statement's results end with a null.
    bool ok = true;
    for (;;) {
      PGresult* raw = nullptr;
      if (const Next next = next_result(raw); next != Next::kResult) {
        return next == Next::kTimedOut ? timed_out() : lost();
      }
      if (raw == nullptr) break;
      std::unique_ptr<PGresult, ResultClear> result(raw);
      const ExecStatusType status = PQresultStatus(raw);
      if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
        if (entry.prepared.empty()) {
          if (collected_ != nullptr && status == PGRES_TUPLES_OK) {
            auto& rows = collected_->emplace_back();
            for (int row = 0; row < PQntuples(raw); ++row) {
              auto& columns = rows.emplace_back();
              for (int column = 0; column < PQnfields(raw); ++column) {
                columns.emplace_back(PQgetvalue(raw, row, column),
                                     static_cast<size_t>(PQgetlength(raw, row, column)));
              }
            }
          }
          answer.before = std::move(answer.result);
          answer.result = std::move(result);
        }
        continue;
      }
      ok = false;
      // Statements after an error are skipped (PGRES_PIPELINE_ABORTED): the error is the first.
      if (status != PGRES_PIPELINE_ABORTED && !failed) {
        failed = std::move(result);
        failed_at = at;
      }
      if (broken()) return lost();
    }
    if (!ok && !entry.prepared.empty()) prepared_.erase(entry.prepared);
  }
  // The end of the segment.
  for (;;) {
    PGresult* raw = nullptr;
    if (const Next next = next_result(raw); next != Next::kResult) {
      return next == Next::kTimedOut ? timed_out() : lost();
    }
    if (raw == nullptr) {
      if (broken()) return lost();
      continue;
    }
    const ExecStatusType status = PQresultStatus(raw);
    PQclear(raw);
    if (status == PGRES_PIPELINE_SYNC) break;
    if (broken()) return lost();
  }
  std::optional<Error> failure;
  if (failed) {
    const char* message = PQresultErrorMessage(failed.get());
    failure = message == nullptr || message[0] == '\0'
                  ? connection_error()
                  : Error(statement_error_code(failed.get()), scrub(message));
    if (owed[failed_at].fence && sqlstate(failed.get()) == kNotNullViolation) {
      // What the fenced statement guards moved. The server ran nothing after it, and the
      // transaction can only be rolled back: nothing of it is undone alone or sent again.
      keep_for_replay_ = false;
      for (auto& mark : scope_marks_) mark.second = 0;
      if (in_transaction_) fence_failed_ = owed[failed_at].fence;
      return std::unexpected(*owed[failed_at].fence);
    }
    if (undo_following_ && owed[failed_at].rerunnable) {
      if (auto undone = undo_following(owed, failed_at, std::move(*failure), deadline); !undone) {
        return std::unexpected(undone.error());
      }
      return std::unexpected(undone_error());
    }
    // A failure inside a scope released unconfirmed undoes that scope alone; the rest is sent
    // again and answered as if nothing had happened.
    const uint64_t ticket = owed[failed_at].ticket;
    if (replay_after(owed, failed_at)) {
      ++undos_;
      undone_.emplace(ticket, std::move(*failure));
      return wait_answers(deadline);
    }
  }
  keep_for_replay_ = false;
  for (auto& mark : scope_marks_) mark.second = 0;
  if (failure) return std::unexpected(std::move(*failure));
  if (!answer.result) return std::unexpected(connection_error());
  return answer;
}

Result<PostgresConnection::Answer> PostgresConnection::run_simple(std::string_view sql,
                                                                  Clock::time_point deadline) {
  // Multi-statement texts need the simple protocol, which pipeline mode does not allow.
  if (!pending_.empty()) {
    if (auto owed = wait_answers(deadline); !owed) return std::unexpected(owed.error());
  }
  if (PQpipelineStatus(conn_) != PQ_PIPELINE_OFF && PQexitPipelineMode(conn_) == 0) {
    return std::unexpected(connection_error());
  }
  const std::string statement(sql);
  if (PQsendQuery(conn_, statement.c_str()) == 0) return std::unexpected(connection_error());
  const auto timed_out = [&] {
    return std::unexpected(
        pause_after(Error(ErrorCode::kUnavailable, timed_out_text(settings_->statement_timeout))));
  };
  for (;;) {
    const int flushed = PQflush(conn_);
    if (flushed == 0) break;
    if (flushed < 0) return std::unexpected(connection_error());
    if (!wait_socket(PQsocket(conn_), POLLIN | POLLOUT, deadline)) return timed_out();
    if (PQconsumeInput(conn_) == 0) return std::unexpected(connection_error());
  }
  // Every result of the batch; the first error, else the last result, is the answer.
  Answer answer;
  std::unique_ptr<PGresult, ResultClear> failed;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      if (!wait_socket(PQsocket(conn_), POLLIN, deadline)) return timed_out();
      if (PQconsumeInput(conn_) == 0) return std::unexpected(connection_error());
    }
    PGresult* raw = PQgetResult(conn_);
    if (raw == nullptr) break;
    std::unique_ptr<PGresult, ResultClear> result(raw);
    const ExecStatusType status = PQresultStatus(raw);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (!failed) failed = std::move(result);
    } else if (!failed) {
      answer.result = std::move(result);
    }
  }
  if (failed) {
    const char* message = PQresultErrorMessage(failed.get());
    if (message == nullptr || message[0] == '\0') return std::unexpected(connection_error());
    return std::unexpected(Error(statement_error_code(failed.get()), scrub(message)));
  }
  if (!answer.result) return std::unexpected(connection_error());
  return answer;
}

Result<PostgresConnection::Answer> PostgresConnection::run_once(
    std::string_view sql, std::initializer_list<std::string_view> params, bool simple,
    Clock::time_point deadline) {
  if (conn_ == nullptr) {
    if (paused_error_) return std::unexpected(*paused_error_);
    return std::unexpected(connection_error());
  }
  if (simple) return run_simple(sql, deadline);
  if (auto sent = send(sql, params, /*write=*/false); !sent) {
    return std::unexpected(sent.error());
  }
  return wait_answers(deadline);
}

Result<PostgresConnection::Answer> PostgresConnection::run(
    std::string_view sql, std::initializer_list<std::string_view> params, bool simple) {
  const auto until = deadline();
  if (auto ready = ready_to_send(until); !ready) return std::unexpected(ready.error());
  auto result = run_once(sql, params, simple, until);
  if (!result && !in_transaction_ && !paused_error_ && broken()) {
    // The server closed the connection (restart, idle timeout): reconnect and run once more.
    if (auto done = reconnect(until); !done) return std::unexpected(done.error());
    result = run_once(sql, params, simple, until);
  }
  return result;
}

Result<void> PostgresConnection::execute_batch(std::string_view sql) {
  auto result = run(sql, {}, /*simple=*/true);
  if (!result) return std::unexpected(result.error());
  return {};
}

Result<void> PostgresConnection::execute(std::string_view sql,
                                         std::initializer_list<std::string_view> params) {
  if (in_transaction_) {
    // Its answer is waited for with the next statement that needs one.
    if (auto ready = ready_to_send(deadline()); !ready) return ready;
    return send(sql, params, /*write=*/true);
  }
  auto result = run(sql, params, /*simple=*/false);
  if (!result) return std::unexpected(result.error());
  return {};
}

Result<void> PostgresConnection::execute_fenced(std::string_view sql,
                                                std::initializer_list<std::string_view> params,
                                                Error moved) {
  if (!in_transaction_) {
    return std::unexpected(
        Error(ErrorCode::kInvalid, "a compare-and-set runs only inside a transaction"));
  }
  if (auto ready = ready_to_send(deadline()); !ready) return ready;
  if (auto sent = send(sql, params, /*write=*/true); !sent) return sent;
  pending_.back().fence = std::move(moved);
  return {};
}

namespace {

Result<std::string> value_text(const PGresult* result, int row, int column = 0) {
  if (PQnfields(result) <= column) {
    return std::unexpected(
        Error(ErrorCode::kCorrupt, "query returned no column " + std::to_string(column)));
  }
  if (PQgetisnull(result, row, column)) {
    return std::unexpected(
        Error(ErrorCode::kCorrupt, "column " + std::to_string(column) + " is NULL"));
  }
  return std::string(PQgetvalue(result, row, column),
                     static_cast<size_t>(PQgetlength(result, row, column)));
}

// The first column of the first row, or nothing when there is no row.
Result<std::optional<std::string>> first_value(const PGresult* rows) {
  if (PQntuples(rows) == 0) return std::optional<std::string>();
  auto text = value_text(rows, 0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

Result<std::optional<std::string>> PostgresConnection::query_one(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  auto result = run(sql, params, /*simple=*/false);
  if (!result) return std::unexpected(result.error());
  return first_value(result->result.get());
}

Result<std::optional<std::string>> PostgresConnection::probe(
    std::string_view sql, std::initializer_list<std::string_view> params,
    std::chrono::milliseconds within) {
  if (broken()) return std::unexpected(connection_error());
  auto result = run_once(sql, params, /*simple=*/false, Clock::now() + within);
  if (!result) return std::unexpected(result.error());
  return first_value(result->result.get());
}

Result<std::vector<std::pair<std::string, std::string>>> PostgresConnection::query_pairs(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  auto result = run(sql, params, /*simple=*/false);
  if (!result) return std::unexpected(result.error());
  const PGresult* rows = result->result.get();
  std::vector<std::pair<std::string, std::string>> out;
  const int count = PQntuples(rows);
  out.reserve(static_cast<size_t>(count));
  for (int row = 0; row < count; ++row) {
    auto first = value_text(rows, row, 0);
    if (!first) return std::unexpected(first.error());
    auto second = value_text(rows, row, 1);
    if (!second) return std::unexpected(second.error());
    out.emplace_back(std::move(*first), std::move(*second));
  }
  return out;
}

Result<std::vector<std::string>> PostgresConnection::query_all(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  auto result = run(sql, params, /*simple=*/false);
  if (!result) return std::unexpected(result.error());
  const PGresult* rows = result->result.get();
  std::vector<std::string> out;
  const int count = PQntuples(rows);
  out.reserve(static_cast<size_t>(count));
  for (int row = 0; row < count; ++row) {
    auto text = value_text(rows, row);
    if (!text) return std::unexpected(text.error());
    out.push_back(std::move(*text));
  }
  return out;
}

Result<void> PostgresConnection::query_visit(std::string_view sql, const RowVisitor& visit,
                                             std::initializer_list<std::string_view> params) {
  auto result = run(sql, params, /*simple=*/false);
  if (!result) return std::unexpected(result.error());
  const PGresult* rows = result->result.get();
  if (PQnfields(rows) < 2) {
    return std::unexpected(Error(ErrorCode::kCorrupt, "query returned fewer than 2 columns"));
  }
  const int count = PQntuples(rows);
  for (int row = 0; row < count; ++row) {
    if (PQgetisnull(rows, row, 0) || PQgetisnull(rows, row, 1)) {
      return std::unexpected(Error(ErrorCode::kCorrupt, "column 0 or 1 is NULL"));
    }
    visit(
        std::string_view(PQgetvalue(rows, row, 0), static_cast<size_t>(PQgetlength(rows, row, 0))),
        std::string_view(PQgetvalue(rows, row, 1), static_cast<size_t>(PQgetlength(rows, row, 1))));
  }
  return {};
}

Result<std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>>>
PostgresConnection::query_pairs_and_one(std::string_view pairs_sql,
                                        std::initializer_list<std::string_view> pairs_params,
                                        std::string_view one_sql,
                                        std::initializer_list<std::string_view> one_params) {
  const auto until = deadline();
  const auto run_both = [&]() -> Result<Answer> {
    if (auto sent = send(pairs_sql, pairs_params, /*write=*/false); !sent) {
      return std::unexpected(sent.error());
    }
    if (auto sent = send(one_sql, one_params, /*write=*/false); !sent) {
      return std::unexpected(sent.error());
    }
    return wait_answers(until);
  };
  if (auto ready = ready_to_send(until); !ready) return std::unexpected(ready.error());
  auto answer = run_both();
  if (!answer && !in_transaction_ && !paused_error_ && broken()) {
    if (auto done = reconnect(until); !done) return std::unexpected(done.error());
    answer = run_both();
  }
  if (!answer) return std::unexpected(answer.error());
  if (!answer->before) return std::unexpected(connection_error());
  std::pair<std::vector<std::pair<std::string, std::string>>, std::optional<std::string>> out;
  const PGresult* rows = answer->before.get();
  for (int row = 0; row < PQntuples(rows); ++row) {
    auto first = value_text(rows, row, 0);
    if (!first) return std::unexpected(first.error());
    auto second = value_text(rows, row, 1);
    if (!second) return std::unexpected(second.error());
    out.first.emplace_back(std::move(*first), std::move(*second));
  }
  const PGresult* one = answer->result.get();
  if (PQntuples(one) > 0) {
    auto text = value_text(one, 0);
    if (!text) return std::unexpected(text.error());
    out.second = std::move(*text);
  }
  return out;
}

int PostgresConnection::socket() const { return conn_ == nullptr ? -1 : PQsocket(conn_); }

bool PostgresConnection::consume_input() {
  if (conn_ == nullptr || PQconsumeInput(conn_) == 0) return false;
  // Nothing listens; drop what was parsed so the buffer does not grow.
  while (PGnotify* note = PQnotifies(conn_)) PQfreemem(note);
  return PQstatus(conn_) == CONNECTION_OK;
}

Result<void> PostgresConnection::ping() {
  auto result = run(kPingSql, {}, /*simple=*/true);
  if (!result) return std::unexpected(result.error());
  return {};
}

Result<void> PostgresConnection::begin() {
  if (auto ready = ready_to_send(deadline()); !ready) return ready;
  // Its answer comes with the transaction's first wait.
  if (auto sent = send("BEGIN", {}, /*write=*/true); !sent) return sent;
  in_transaction_ = true;
  undone_.clear();
  undone_from_.reset();
  poison_.reset();
  fence_failed_.reset();
  return {};
}

Result<void> PostgresConnection::begin_read() {
  auto result = run("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", {}, /*simple=*/true);
  if (!result) return std::unexpected(result.error());
  in_transaction_ = true;
  // The snapshot of a repeatable-read transaction is taken by its first query, not by BEGIN.
  if (auto read = run("SELECT count(*) FROM schema_migrations", {}, /*simple=*/true); !read) {
    rollback();
    return std::unexpected(read.error());
  }
  return {};
}

Result<void> PostgresConnection::commit() {
  Result<Answer> result = std::unexpected(connection_error());
  if (auto ready = ready_to_send(deadline()); !ready) {
    result = std::unexpected(ready.error());
  } else if (auto sent = send("COMMIT", {}, /*write=*/true); !sent) {
    result = std::unexpected(sent.error());
  } else {
    result = wait_answers(deadline());
  }
  if (!result) {
    // A failure before COMMIT leaves the transaction open (and aborted): the caller rolls back.
    return std::unexpected(result.error());
  }
  in_transaction_ = false;
  scope_marks_.clear();
  // COMMIT of a transaction that an error aborted succeeds as "ROLLBACK".
  if (std::string_view(PQcmdStatus(result->result.get())) == "ROLLBACK") {
    return std::unexpected(Error(ErrorCode::kIo, "transaction was rolled back"));
  }
  return {};
}

void PostgresConnection::rollback() {
  poison_.reset();
  fence_failed_.reset();
  if (!in_transaction_) return;
  in_transaction_ = false;
  scope_marks_.clear();
  if (broken() || !settings_) return;
  // The answers owed first: after an error in them the server would skip the ROLLBACK too.
  if (!pending_.empty()) (void)wait_answers(deadline());
  if (broken()) return;
  if (send("ROLLBACK", {}, /*write=*/false)) (void)wait_answers(deadline());
}

Result<void> PostgresConnection::savepoint(std::string_view name) {
  if (auto ready = ready_to_send(deadline()); !ready) return ready;
  scope_marks_.emplace_back(std::string(name), pending_.size());
  return send("SAVEPOINT " + std::string(name), {}, /*write=*/false);
}

void PostgresConnection::end_mark(std::string_view name) {
  for (size_t i = scope_marks_.size(); i-- > 0;) {
    if (scope_marks_[i].first == name) {
      scope_marks_.erase(scope_marks_.begin() + static_cast<std::ptrdiff_t>(i), scope_marks_.end());
      return;
    }
  }
}

Result<uint64_t> PostgresConnection::release_unconfirmed(std::string_view name, bool rerunnable) {
  if (auto undone = poisoned(name)) {
    end_mark(name);
    return std::unexpected(std::move(*undone));
  }
  if (auto ready = ready_to_send(deadline()); !ready) return std::unexpected(ready.error());
  size_t start = 0;
  for (const auto& [scope, at] : scope_marks_) {
    if (scope == name) start = at;
  }
  end_mark(name);
  const uint64_t ticket = ++tickets_;
  // Everything sent since the savepoint is the scope's (scopes inside it have ended), but for
  // the statements of an unconfirmed scope inside it, which is undone alone.
  keep_for_replay_ = true;
  for (size_t i = start; i < pending_.size(); ++i) {
    if (!pending_[i].scope.empty()) continue;
    pending_[i].scope = std::string(name);
    pending_[i].ticket = ticket;
    pending_[i].rerunnable = rerunnable;
  }
  if (auto sent = send("RELEASE SAVEPOINT " + std::string(name), {}, /*write=*/false); !sent) {
    return std::unexpected(sent.error());
  }
  pending_.back().scope = std::string(name);
  pending_.back().ticket = ticket;
  pending_.back().rerunnable = rerunnable;
  pending_.back().ends_scope = true;
  return ticket;
}

Result<void> PostgresConnection::release_later(std::string_view name) {
  end_mark(name);
  if (auto undone = poisoned(name)) return std::unexpected(std::move(*undone));
  if (auto ready = ready_to_send(deadline()); !ready) return ready;
  return send("RELEASE SAVEPOINT " + std::string(name), {}, /*write=*/false);
}

std::optional<Error> PostgresConnection::undone_scope(uint64_t ticket) const {
  const auto found = undone_.find(ticket);
  if (found == undone_.end()) return std::nullopt;
  return found->second;
}

Result<void> PostgresConnection::release(std::string_view name) {
  end_mark(name);
  if (auto undone = poisoned(name)) return std::unexpected(std::move(*undone));
  if (auto ready = ready_to_send(deadline()); !ready) return ready;
  if (auto sent = send("RELEASE SAVEPOINT " + std::string(name), {}, /*write=*/false); !sent) {
    return sent;
  }
  // Nothing written since the last wait: nothing that can fail, so the release is not waited
  // for (a statement that waits later meets its answer).
  if (pending_writes_ == 0) return {};
  auto result = wait_answers(deadline());
  if (!result) return std::unexpected(result.error());
  return {};
}

Result<void> PostgresConnection::rollback_to(std::string_view name) {
  end_mark(name);
  if (poisoned(name)) return {};  // undone already
  if (auto ready = ready_to_send(deadline()); !ready) return ready;
  if (!pending_.empty()) (void)wait_answers(deadline());  // after an error, the rest is skipped
  if (broken()) return std::unexpected(connection_error());
  if (poisoned(name)) return {};  // that wait met an earlier scope's failure: undone with it
  const std::string scope(name);
  if (auto sent = send("ROLLBACK TO SAVEPOINT " + scope, {}, /*write=*/true); !sent) return sent;
  if (auto sent = send("RELEASE SAVEPOINT " + scope, {}, /*write=*/true); !sent) return sent;
  auto result = wait_answers(deadline());
  if (!result) return std::unexpected(result.error());
  return {};
}

std::optional<Error> PostgresConnection::lost_transaction() const {
  if (!in_transaction_) return std::nullopt;
  if (fence_failed_) return fence_failed_;
  if (!broken()) return std::nullopt;
  if (paused_error_) return paused_error_;
  return connection_error();
}

PostgresConnection::Scan::~Scan() {
  if (!name_.empty() && owner_ != nullptr && !owner_->broken()) {
    (void)owner_->execute_batch("CLOSE " + name_);
  }
}

Result<bool> PostgresConnection::Scan::next(std::string& first, std::string& second) {
  if (at_ == batch_.size()) {
    if (name_.empty()) return false;
    auto rows = owner_->query_pairs("FETCH " + std::to_string(kScanBatch) + " FROM " + name_);
    if (!rows) return std::unexpected(rows.error());
    batch_ = std::move(*rows);
    at_ = 0;
    if (batch_.size() < static_cast<size_t>(kScanBatch)) {
      (void)owner_->execute_batch("CLOSE " + name_);
      name_.clear();
    }
    if (batch_.empty()) return false;
  }
  first = std::move(batch_[at_].first);
  second = std::move(batch_[at_].second);
  ++at_;
  return true;
}

Result<PostgresConnection::Scan> PostgresConnection::scan_pairs(std::string_view sql) {
  if (!in_transaction_) {
    return std::unexpected(Error(ErrorCode::kInvalid, "a scan needs a transaction"));
  }
  std::string name = "quor_scan_" + std::to_string(++scans_);
  if (auto declared =
          execute_batch("DECLARE " + name + " NO SCROLL CURSOR FOR " + std::string(sql));
      !declared) {
    return std::unexpected(declared.error());
  }
  return Scan(this, std::move(name));
}

Result<void> PostgresConnection::scan_columns(std::string_view sql,
                                              std::initializer_list<std::string_view> params,
                                              const ColumnsVisitor& visit) {
  if (!in_transaction_) {
    return std::unexpected(Error(ErrorCode::kInvalid, "a scan needs a transaction"));
  }
  // One cursor name per statement text: the declaration is prepared once, with its parameters.
  static constexpr std::string_view kCursor = "quor_view_scan";
  if (auto declared =
          run("DECLARE " + std::string(kCursor) + " NO SCROLL CURSOR FOR " + std::string(sql),
              params, /*simple=*/false);
      !declared) {
    return std::unexpected(declared.error());
  }
  const std::string fetch = "FETCH " + std::to_string(kScanBatch) + " FROM " + std::string(kCursor);
  std::vector<std::string_view> columns;
  for (;;) {
    auto batch = run(fetch, {}, /*simple=*/false);
    if (!batch) return std::unexpected(batch.error());
    const PGresult* rows = batch->result.get();
    const int count = PQntuples(rows);
    const int fields = PQnfields(rows);
    columns.resize(static_cast<size_t>(fields));
    for (int row = 0; row < count; ++row) {
      for (int i = 0; i < fields; ++i) {
        columns[static_cast<size_t>(i)] = std::string_view(
            PQgetvalue(rows, row, i), static_cast<size_t>(PQgetlength(rows, row, i)));
      }
      visit(columns);
    }
    if (count < kScanBatch) break;
  }
  if (auto closed = run("CLOSE " + std::string(kCursor), {}, /*simple=*/false); !closed) {
    return std::unexpected(closed.error());
  }
  return {};
}

}  // namespace quor::store
