#pragma once

// Shared helpers of the store tests: temporary folders, the two backends
// (a temporary SQLite file, or a fresh schema of the PostgreSQL database named by
// QUOR_TEST_DATABASE_URL), raw queries that bypass the Store, and sample records.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "records/chain.h"
#include "records/decision.h"
#include "records/envelope.h"
#include "records/project.h"
#include "records/skill.h"
#include "store/store.h"

namespace quor::store {

// Store errors in test messages: the kind, then the text.
inline std::ostream& operator<<(std::ostream& out, const Error& error) {
  return out << util::error_code_name(error.code) << ": " << error.message;
}

}  // namespace quor::store

namespace quor::store::testing {

// A temporary folder, removed with its contents at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// QUOR_TEST_DATABASE_URL, or nothing.
std::optional<std::string> postgres_test_url();
bool running_in_ci();
// The port of a URL of the form postgres://user:password@host:port/database..., and the same URL
// with another port (to reach the server through a relay); nothing when it names no port.
std::optional<uint16_t> postgres_url_port(const std::string& url);
std::string postgres_url_with_port(const std::string& url, uint16_t port);
// The condition on pg_stat_activity's rows that names the sessions that stores and locks of
// `pid` (by default this test process) opened: each names itself after its process.
std::string sessions_of_process(long pid = 0);
// The condition on pg_stat_activity's rows of a session that holds a gateway's lock (of any
// schema).
inline constexpr const char* kHoldsAGatewayLock =
    "pid IN (SELECT pid FROM pg_locks WHERE locktype = 'advisory' AND granted AND objsubid = 2 "
    "AND classid = (hashtext('quor-gateway')::bigint & 4294967295)::oid)";
// Call first in a PostgreSQL test or fixture SetUp(), then return when the test IsSkipped()
// or HasFatalFailure(): without QUOR_TEST_DATABASE_URL it fails when CI is set (PostgreSQL
// tests are never silently skipped in CI) and otherwise skips with a visible message.
void require_postgres();

enum class BackendKind { kSqlite, kPostgres };
std::string backend_name(BackendKind kind);
inline void PrintTo(BackendKind kind, std::ostream* out) { *out << backend_name(kind); }

// One database for one test: a file in a temporary folder, or a schema of its own in the
// PostgreSQL test database (dropped at the end), reached through a URL whose search_path names
// it (and whose application_name names raw_query's sessions; a store names its own). open() may
// be called several times (reopening the same database).
class TestDatabase {
 public:
  explicit TestDatabase(BackendKind kind);
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  BackendKind kind() const { return kind_; }
  // The SQLite path or the PostgreSQL URL.
  const std::string& location() const { return location_; }
  Result<Store> open(const StoreKeys& keys = StoreKeys::development()) const;

  // Column 0 of every row of `sql`, run outside the Store (NULL reads as "<null>").
  std::vector<std::string> raw_query(const std::string& sql) const;
  void raw_execute(const std::string& sql) const;
  // VACUUM of this test's tables only: on PostgreSQL a VACUUM of the whole database would meet
  // the schemas that tests running beside this one drop meanwhile.
  void vacuum() const;
  // The lines of the plan the engine makes for `sql`, run with `params` (texts, quoted as
  // literals; no quote in them): SQLite's EXPLAIN QUERY PLAN details, PostgreSQL's EXPLAIN of
  // the prepared statement.
  std::vector<std::string> raw_plan(const std::string& sql,
                                    const std::vector<std::string>& params) const;

 private:
  BackendKind kind_;
  std::optional<TempDir> dir_;
  std::string schema_;
  std::string location_;
};

// Sample records; `id` makes them distinct.
records::CanonicalActionEnvelope sample_envelope(const std::string& attempt_id);
records::ReceiptChain sample_chain(const std::string& attempt_id, const std::string& digest);
records::EscrowRecord sample_escrow(const std::string& attempt_id);
records::GatewayDecision sample_decision(const std::string& attempt_id);
records::SkillLane sample_lane(const std::string& skill_id, const std::string& action_class);
records::AutonomyTransition sample_transition(const std::string& transition_id);
records::ProjectRecord sample_project(const std::string& id);

// The compact JSON text of a record (records are compared by their text).
template <class T>
std::string text_of(const T& record) {
  std::string out;
  record.write_json(out);
  return out;
}

// The compact texts of records, sorted (row order is never assumed).
template <class T>
std::vector<std::string> sorted_texts(const std::vector<T>& records) {
  std::vector<std::string> out;
  for (const auto& record : records) out.push_back(text_of(record));
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quor::store::testing
