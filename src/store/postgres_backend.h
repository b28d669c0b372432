#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "store/error.h"

struct pg_conn;

namespace quor::store {

// One persistent PostgreSQL connection through libpq's C API (DESIGN.md section 5), in place of
// one connection per operation: the promises stay (a bad URL or a dead
// server fails at connect(); ping() tells whether the server answers now).
//
// - The URL is checked with PQconninfoParse first; a URL that does not parse fails with the
//   fixed text "invalid PostgreSQL connection URL", so that no part of it (a password) reaches
//   an error text. So does a URL whose password libpq would split elsewhere than its writer
//   meant (an unencoded '@' or '/' in it), since the rest would be quoted as a host or port.
//   Connection errors are scrubbed of the parsed password as a last line of defence.
// - When the URL sets no connect_timeout, 10 seconds apply (keyword/value arrays with
//   expand_dbname). TLS follows the URL's sslmode (libpq's default "prefer" when it names none).
// - Notices ("relation already exists, skipping") are silenced.
// - Statements with parameters go through PQexecParams only: every parameter a text value
//   ($1, $2, ...). Batches and simple queries without parameters use PQexec.
// - Outside a transaction, an operation that finds the connection broken resets it and, when
//   the failure came from the broken connection, runs once more (every statement of the store
//   is an idempotent upsert, read or delete). Inside a transaction a broken connection fails
//   the operation; the connection is reset at the next operation after the rollback.
//
// Move-only; the destructor closes the connection. One thread at a time.
class PostgresConnection {
 public:
  static constexpr std::string_view kDefaultConnectTimeoutSeconds = "10";

  static Result<PostgresConnection> connect(const std::string& url);

  PostgresConnection(PostgresConnection&& other) noexcept;
  PostgresConnection& operator=(PostgresConnection&& other) noexcept;
  PostgresConnection(const PostgresConnection&) = delete;
  PostgresConnection& operator=(const PostgresConnection&) = delete;
  ~PostgresConnection();

  Result<void> execute_batch(std::string_view sql);
  Result<void> execute(std::string_view sql, std::initializer_list<std::string_view> params);
  Result<std::optional<std::string>> query_one(std::string_view sql,
                                               std::initializer_list<std::string_view> params);
  // Columns 0 and 1 of every row as texts, in the engine's order.
  Result<std::vector<std::pair<std::string, std::string>>> query_pairs(
      std::string_view sql, std::initializer_list<std::string_view> params = {});
  Result<std::vector<std::string>> query_all(std::string_view sql,
                                             std::initializer_list<std::string_view> params);
  // "SELECT 1" as a simple query, rows discarded.
  Result<void> ping();

  Result<void> begin();
  Result<void> commit();
  void rollback();
  // When a transaction was begun and the connection broke since: the connection's error.
  std::optional<Error> lost_transaction() const;

 private:
  PostgresConnection(pg_conn* conn, std::string password)
      : conn_(conn), password_(std::move(password)) {}

  struct Answer;
  // Runs one statement (params empty and `simple`: PQexec) with the reconnect rule above.
  Result<Answer> run(std::string_view sql, std::initializer_list<std::string_view> params,
                     bool simple);
  Result<Answer> run_once(std::string_view sql, std::initializer_list<std::string_view> params,
                          bool simple);
  bool broken() const;
  Result<void> reset();
  std::string scrub(std::string text) const;
  Error connection_error() const;

  pg_conn* conn_ = nullptr;
  std::string password_;  // only to scrub it from error texts
  bool in_transaction_ = false;
};

}  // namespace quor::store
