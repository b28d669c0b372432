#include "store_testing.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <utility>

#include "store/postgres_session_name.h"
#include "util/random.h"

namespace quor::store::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "quor-store-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> postgres_test_url() {
  const char* url = std::getenv("QUOR_TEST_DATABASE_URL");
  if (url == nullptr || url[0] == '\0') return std::nullopt;
  return std::string(url);
}

bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && ci[0] != '\0';
}

namespace {

// Where the port of a postgres://user:password@host:port/... URL is: its first digit and the
// length of its digits (0 when it has none).
std::pair<size_t, size_t> port_span(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {0, 0};
  const size_t path = url.find('/', scheme + 3);
  const size_t at = url.rfind('@', path);
  const size_t host = at == std::string::npos || at < scheme ? scheme + 3 : at + 1;
  const size_t colon = url.rfind(':', path);
  if (colon == std::string::npos || colon < host) return {0, 0};
  const size_t end = path == std::string::npos ? url.size() : path;
  return {colon + 1, end - colon - 1};
}

}  // namespace

std::optional<uint16_t> postgres_url_port(const std::string& url) {
  const auto [from, size] = port_span(url);
  if (size == 0 || size > 5) return std::nullopt;
  unsigned port = 0;
  for (const char c : url.substr(from, size)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return static_cast<uint16_t>(port);
}

std::string postgres_url_with_port(const std::string& url, uint16_t port) {
  const auto [from, size] = port_span(url);
  if (size == 0) return url;
  return url.substr(0, from) + std::to_string(port) + url.substr(from + size);
}

std::string sessions_of_process(long pid) {
  return "application_name LIKE '" + std::string(kSessionNamePrefix) +
         std::to_string(pid == 0 ? ::getpid() : pid) + " %'";
}

void require_postgres() {
  if (postgres_test_url()) return;
  if (running_in_ci()) {
    FAIL() << "QUOR_TEST_DATABASE_URL is not set while CI is: the PostgreSQL tests must run "
              "in CI (run them under scripts/with_postgres.sh)";
  }
  GTEST_SKIP() << "QUOR_TEST_DATABASE_URL is not set: PostgreSQL backend not tested (run "
                  "under scripts/with_postgres.sh)";
}

std::string backend_name(BackendKind kind) {
  return kind == BackendKind::kSqlite ? "Sqlite" : "Postgres";
}

namespace {

struct PgFinish {
  void operator()(PGconn* conn) const { PQfinish(conn); }
};
struct PgClear {
  void operator()(PGresult* result) const { PQclear(result); }
};
struct SqliteClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};

std::vector<std::string> pg_query(const std::string& url, const std::string& sql) {
  std::unique_ptr<PGconn, PgFinish> conn(PQconnectdb(url.c_str()));
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    ADD_FAILURE() << "raw connection failed: " << PQerrorMessage(conn.get());
    return {};
  }
  PQsetNoticeProcessor(
      conn.get(), [](void*, const char*) {}, nullptr);
  std::unique_ptr<PGresult, PgClear> result(PQexec(conn.get(), sql.c_str()));
  const auto status = PQresultStatus(result.get());
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    ADD_FAILURE() << sql << ": " << PQresultErrorMessage(result.get());
    return {};
  }
  std::vector<std::string> rows;
  for (int i = 0; i < PQntuples(result.get()); ++i) {
    rows.push_back(PQgetisnull(result.get(), i, 0) ? "<null>" : PQgetvalue(result.get(), i, 0));
  }
  return rows;
}

// Column `column` of every row of `sql` (its last statement's rows, and every earlier one's).
std::vector<std::string> sqlite_query(const std::string& path, const std::string& sql,
                                      int column = 0) {
  sqlite3* raw = nullptr;
  sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  std::unique_ptr<sqlite3, SqliteClose> db(raw);
  sqlite3_busy_timeout(raw, 5000);
  struct Out {
    std::vector<std::string> rows;
    int column;
  } out{{}, column};
  char* error = nullptr;
  auto collect = [](void* sink, int count, char** values, char**) {
    auto* into = static_cast<Out*>(sink);
    const char* value = into->column < count ? values[into->column] : nullptr;
    into->rows.push_back(value ? value : "<null>");
    return 0;
  };
  std::vector<std::string>& rows = out.rows;
  if (sqlite3_exec(raw, sql.c_str(), collect, &out, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
    sqlite3_free(error);
  }
  return rows;
}

// The URL with a libpq "options" query parameter that sets the search path, and the schema's
// name as the application name of raw_query's sessions.
std::string url_for_schema(const std::string& url, const std::string& schema) {
  const char separator = url.find('?') == std::string::npos ? '?' : '&';
  return url + separator + "options=-csearch_path%3D" + schema + "&application_name=" + schema;
}

}  // namespace

TestDatabase::TestDatabase(BackendKind kind) : kind_(kind) {
  if (kind == BackendKind::kSqlite) {
    dir_.emplace();
    location_ = dir_->path() + "/zolt.sqlite";
    return;
  }
  const std::string base = postgres_test_url().value_or("");
  std::string id = util::uuid_v4();
  std::erase(id, '-');
  schema_ = "quor_test_" + id;
  pg_query(base, "CREATE SCHEMA " + schema_);
  location_ = url_for_schema(base, schema_);
}

TestDatabase::~TestDatabase() {
  if (!schema_.empty())
    pg_query(postgres_test_url().value_or(""), "DROP SCHEMA " + schema_ + " CASCADE");
}

Result<Store> TestDatabase::open(const StoreKeys& keys) const {
  return kind_ == BackendKind::kSqlite ? Store::open(location_, keys)
                                       : Store::open_postgres(location_, keys);
}

std::vector<std::string> TestDatabase::raw_query(const std::string& sql) const {
  return kind_ == BackendKind::kSqlite ? sqlite_query(location_, sql) : pg_query(location_, sql);
}

void TestDatabase::raw_execute(const std::string& sql) const { raw_query(sql); }

void TestDatabase::vacuum() const {
  if (kind_ == BackendKind::kSqlite) {
    raw_execute("VACUUM");
    return;
  }
  std::string tables;
  const std::string sql =
      "SELECT quote_ident(tablename) FROM pg_tables WHERE schemaname = current_schema()";
  for (const std::string& table : raw_query(sql)) {
    tables += (tables.empty() ? "" : ", ") + table;
  }
  if (!tables.empty()) raw_execute("VACUUM " + tables);
}

std::vector<std::string> TestDatabase::raw_plan(const std::string& sql,
                                                const std::vector<std::string>& params) const {
  if (kind_ == BackendKind::kSqlite) {
    // The detail column; the planner does not look at the parameters' values.
    return sqlite_query(location_, "EXPLAIN QUERY PLAN " + sql, 3);
  }
  std::string arguments;
  for (const std::string& param : params) {
    if (!arguments.empty()) arguments += ", ";
    arguments += "'" + param + "'";
  }
  return pg_query(location_, "PREPARE quor_plan AS " + sql + "; EXPLAIN EXECUTE quor_plan" +
                                 (arguments.empty() ? "" : "(" + arguments + ")"));
}

// --- sample records ------------------------------------------------------------------------

records::CanonicalActionEnvelope sample_envelope(const std::string& attempt_id) {
  records::CanonicalActionEnvelope envelope;
  envelope.envelope_version = "zolt.envelope.v1";
  envelope.attempt_id = attempt_id;
  envelope.agent_id = "agent-7";
  envelope.tool_id = "write_file";
  envelope.action_class = records::ActionClass::kDocsWrite;
  envelope.resource_scope = "repo:acme/site";
  envelope.environment = "dev";
  envelope.repo = "acme/site";
  envelope.branch = "main";
  envelope.tool_schema_hash = "sha256:abc";
  envelope.policy_id = "default";
  envelope.policy_version = "1";
  envelope.payload = canonical::Json::object();
  envelope.payload["path"] = "docs/" + attempt_id + ".md";
  envelope.payload["content"] = "PLAINTEXT-MARKER-" + attempt_id;
  return envelope;
}

records::ReceiptChain sample_chain(const std::string& attempt_id, const std::string& digest) {
  records::ReceiptChain chain;
  chain.attempt.schema = "zolt.attempt_receipt.v1";
  chain.attempt.attempt_id = attempt_id;
  chain.attempt.payload_digest = "sha256:" + std::string(64, 'a');
  chain.attempt.tool_schema_hash = "sha256:abc";
  chain.attempt.received_at = records::Timestamp{1'700'000'000, 123'000'000};
  chain.policy_decision.schema = "zolt.policy_decision.v1";
  chain.policy_decision.decision_id = "decision-" + attempt_id;
  chain.policy_decision.attempt_id = attempt_id;
  chain.policy_decision.status = records::DecisionStatus::kReviewRequired;
  chain.policy_decision.reason = "docs need review";
  chain.policy_decision.policy_id = "default";
  chain.policy_decision.policy_version = "1";
  chain.policy_decision.authority_state = records::AuthorityState::kSupervised;
  chain.policy_decision.payload_digest = chain.attempt.payload_digest;
  chain.receipt_digest = digest;
  chain.signature =
      records::ReceiptSignature{"HMAC-SHA256", "key-1", "hmac:" + std::string(64, 'b')};
  return chain;
}

records::EscrowRecord sample_escrow(const std::string& attempt_id) {
  records::EscrowRecord escrow;
  escrow.attempt_id = attempt_id;
  escrow.review_url = "http://127.0.0.1:8788/reviews/" + attempt_id;
  escrow.release_mode = records::ReleaseMode::kQuorRelease;
  escrow.envelope = sample_envelope(attempt_id);
  escrow.receipt = sample_chain(attempt_id, "sha256:" + std::string(64, 'c'));
  escrow.binds_execution = true;
  return escrow;
}

records::GatewayDecision sample_decision(const std::string& attempt_id) {
  records::GatewayDecision decision;
  decision.status = records::DecisionStatus::kReviewRequired;
  decision.attempt_id = attempt_id;
  decision.review_url = "http://127.0.0.1:8788/reviews/" + attempt_id;
  decision.reason = "docs need review";
  decision.receipt = sample_chain(attempt_id, "sha256:" + std::string(64, 'd'));
  decision.mode = records::GatewayMode::kEnforce;
  decision.skill_id = "skill-docs";
  decision.autonomy_state = records::AuthorityState::kSupervised;
  return decision;
}

records::SkillLane sample_lane(const std::string& skill_id, const std::string& action_class) {
  records::SkillLane lane;
  lane.skill_id = skill_id;
  lane.action_class = action_class;
  lane.state = records::AuthorityState::kActWithApproval;
  lane.clean_approvals = 3;
  return lane;
}

records::AutonomyTransition sample_transition(const std::string& transition_id) {
  records::AutonomyTransition transition;
  transition.schema = "zolt.transition/v1";
  transition.transition_id = transition_id;
  transition.skill_ref = records::SkillRef{"skill-docs", "1"};
  transition.action_class = "docs_write";
  transition.from_state = records::AuthorityState::kSupervised;
  transition.to_state = records::AuthorityState::kActWithApproval;
  transition.evidence["clean_approvals"] = 10u;
  transition.status = "applied";
  transition.occurred_at = records::Timestamp{1'700'000'100, 0};
  transition.integrity["transition_digest"] = "sha256:" + std::string(64, 'e');
  return transition;
}

records::ProjectRecord sample_project(const std::string& id) {
  records::ProjectRecord project;
  project.id = id;
  project.name = "Project " + id;
  project.kind = "github";
  project.repo = "acme/site";
  project.agents = {"cursor"};
  project.created_at = records::Timestamp{1'700'000'000, 0};
  project.class_counts["docs_write"] = 4;
  return project;
}

}  // namespace quor::store::testing
