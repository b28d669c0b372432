#include "store/postgres_backend.h"

#include <libpq-fe.h>

#include <climits>
#include <memory>
#include <utility>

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

}  // namespace

struct PostgresConnection::Answer {
  std::unique_ptr<PGresult, ResultClear> result;
};

Result<PostgresConnection> PostgresConnection::connect(const std::string& url) {
  if (url.find('\0') != std::string::npos) return std::unexpected(std::string(kInvalidUrl));
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(url.c_str(), &parse_error);
  if (options == nullptr) {
    // The parser's text may quote the URL, password included: never pass it on.
    if (parse_error != nullptr) PQfreemem(parse_error);
    return std::unexpected(std::string(kInvalidUrl));
  }
  bool has_timeout = false;
  std::string password;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr || option->val[0] == '\0') continue;
    const std::string_view keyword = option->keyword;
    if (keyword == "connect_timeout") has_timeout = true;
    if (keyword == "password") password = option->val;
  }
  PQconninfoFree(options);
  if (!password_parsed_as_written(url, password)) return std::unexpected(std::string(kInvalidUrl));

  const std::string timeout(kDefaultConnectTimeoutSeconds);
  const char* keywords[] = {"dbname", has_timeout ? nullptr : "connect_timeout", nullptr};
  const char* values[] = {url.c_str(), has_timeout ? nullptr : timeout.c_str(), nullptr};
  PGconn* conn = PQconnectdbParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr) return std::unexpected(std::string("out of memory"));
  PostgresConnection connection(conn, std::move(password));  // closes `conn` on failure
  PQsetNoticeProcessor(conn, ignore_notice, nullptr);
  if (PQstatus(conn) != CONNECTION_OK) return std::unexpected(connection.connection_error());
  return connection;
}

PostgresConnection::PostgresConnection(PostgresConnection&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)),
      password_(std::move(other.password_)),
      in_transaction_(std::exchange(other.in_transaction_, false)) {}

PostgresConnection& PostgresConnection::operator=(PostgresConnection&& other) noexcept {
  if (this != &other) {
    if (conn_ != nullptr) PQfinish(conn_);
    conn_ = std::exchange(other.conn_, nullptr);
    password_ = std::move(other.password_);
    in_transaction_ = std::exchange(other.in_transaction_, false);
  }
  return *this;
}

PostgresConnection::~PostgresConnection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

std::string PostgresConnection::scrub(std::string text) const {
  // Short passwords would match ordinary words of the message; libpq itself never quotes the
  // password, this is a second line of defence for malformed URLs.
  if (password_.size() >= 3) {
    for (size_t at = text.find(password_); at != std::string::npos;
         at = text.find(password_, at + 3)) {
      text.replace(at, password_.size(), "***");
    }
  }
  return trim_trailing_space(std::move(text));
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

Result<void> PostgresConnection::reset() {
  if (conn_ == nullptr) return std::unexpected(connection_error());
  in_transaction_ = false;
  PQreset(conn_);
  if (PQstatus(conn_) != CONNECTION_OK) return std::unexpected(connection_error());
  return {};
}

Result<PostgresConnection::Answer> PostgresConnection::run_once(
    std::string_view sql, std::initializer_list<std::string_view> params, bool simple) {
  if (conn_ == nullptr) return std::unexpected(connection_error());
  const std::string statement(sql);
  PGresult* raw = nullptr;
  if (simple) {
    raw = PQexec(conn_, statement.c_str());
  } else {
    const size_t count = params.size();
    std::vector<Oid> types(count, kTextOid);
    std::vector<const char*> values;
    std::vector<int> lengths;
    std::vector<int> formats(count, 1);  // binary text: exact bytes, no NUL termination needed
    values.reserve(count);
    lengths.reserve(count);
    for (std::string_view param : params) {
      if (param.size() > static_cast<size_t>(INT_MAX)) {
        return std::unexpected(std::string("parameter too long"));
      }
      values.push_back(param.data() != nullptr ? param.data() : "");  // null would mean NULL
      lengths.push_back(static_cast<int>(param.size()));
    }
    raw = PQexecParams(conn_, statement.c_str(), static_cast<int>(count), types.data(),
                       values.data(), lengths.data(), formats.data(), /*resultFormat=*/0);
  }
  Answer result{std::unique_ptr<PGresult, ResultClear>(raw)};
  if (!result.result) return std::unexpected(connection_error());
  const ExecStatusType status = PQresultStatus(raw);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    const char* message = PQresultErrorMessage(raw);
    if (message == nullptr || message[0] == '\0') return std::unexpected(connection_error());
    return std::unexpected(scrub(message));
  }
  return result;
}

Result<PostgresConnection::Answer> PostgresConnection::run(
    std::string_view sql, std::initializer_list<std::string_view> params, bool simple) {
  if (!in_transaction_ && broken()) {
    if (auto done = reset(); !done) return std::unexpected(done.error());
  }
  auto result = run_once(sql, params, simple);
  if (!result && !in_transaction_ && broken()) {
    // The server closed the connection (restart, idle timeout): reconnect and run once more.
    if (auto done = reset(); !done) return std::unexpected(done.error());
    result = run_once(sql, params, simple);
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
  auto result = run(sql, params, /*simple=*/false);
  if (!result) return std::unexpected(result.error());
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

}  // namespace

Result<std::optional<std::string>> PostgresConnection::query_one(
    std::string_view sql, std::initializer_list<std::string_view> params) {
  auto result = run(sql, params, /*simple=*/false);
  if (!result) return std::unexpected(result.error());
  const PGresult* rows = result->result.get();
  if (PQntuples(rows) == 0) return std::optional<std::string>();
  auto text = value_text(rows, 0);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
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

Result<void> PostgresConnection::ping() {
  auto result = run(kPingSql, {}, /*simple=*/true);
  if (!result) return std::unexpected(result.error());
  return {};
}

Result<void> PostgresConnection::begin() {
  auto result = run("BEGIN", {}, /*simple=*/true);
  if (!result) return std::unexpected(result.error());
  in_transaction_ = true;
  return {};
}

Result<void> PostgresConnection::commit() {
  auto result = run("COMMIT", {}, /*simple=*/true);
  in_transaction_ = false;
  if (!result) return std::unexpected(result.error());
  // COMMIT of a transaction that an error aborted succeeds as "ROLLBACK".
  if (std::string_view(PQcmdStatus(result->result.get())) == "ROLLBACK") {
    return std::unexpected(std::string("transaction was rolled back"));
  }
  return {};
}

void PostgresConnection::rollback() {
  if (!in_transaction_) return;
  in_transaction_ = false;
  if (!broken()) PQclear(PQexec(conn_, "ROLLBACK"));
}

std::optional<Error> PostgresConnection::lost_transaction() const {
  if (in_transaction_ && broken()) return connection_error();
  return std::nullopt;
}

}  // namespace quor::store
