// The store's share of one decision: the rows of one evaluation (chain head, escrow, envelope,
// decision, receipt) written in one transaction, on a durable SQLite file (WAL, synchronous
// FULL: SQLite's default, one fsync of the log per commit) and, when QUOR_TEST_DATABASE_URL is
// set, on PostgreSQL. Next to them, the disk's own rate of small durable commits (a 4 KiB write
// and fdatasync in the same folder), the yardstick the decision rate is measured against.
//
// The folder is QUOR_BENCH_DIR when set, else the current directory (not /tmp, which may be a
// RAM file system).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <libpq-fe.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "records/chain.h"
#include "records/decision.h"
#include "records/envelope.h"
#include "store/store.h"
#include "util/random.h"

namespace quor::store {
namespace {

// A temporary folder on the benchmarked disk, removed at the end.
class BenchDir {
 public:
  BenchDir() {
    const char* base = std::getenv("QUOR_BENCH_DIR");
    std::string pattern =
        std::string(base != nullptr && base[0] != '\0' ? base : ".") + "/quor-store-bench-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~BenchDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A schema of its own in the database of QUOR_TEST_DATABASE_URL, dropped at the end, so that
// the benchmark leaves nothing behind in a database that outlives it.
class BenchSchema {
 public:
  explicit BenchSchema(std::string url) : url_(std::move(url)) {
    name_ = "quor_bench_" + util::uuid_v4();
    std::erase(name_, '-');
    if (!run("CREATE SCHEMA " + name_)) name_.clear();
  }
  ~BenchSchema() {
    if (!name_.empty()) run("DROP SCHEMA " + name_ + " CASCADE");
  }
  bool ok() const { return !name_.empty(); }
  // The URL with the schema as its search path.
  std::string url() const {
    return url_ + (url_.find('?') == std::string::npos ? "?" : "&") + "options=-csearch_path%3D" +
           name_;
  }

 private:
  bool run(const std::string& sql) const {
    PGconn* conn = PQconnectdb(url_.c_str());
    bool ok = PQstatus(conn) == CONNECTION_OK;
    if (ok) {
      PQsetNoticeProcessor(
          conn, [](void*, const char*) {}, nullptr);
      PGresult* result = PQexec(conn, sql.c_str());
      ok = PQresultStatus(result) == PGRES_COMMAND_OK;
      PQclear(result);
    }
    PQfinish(conn);
    return ok;
  }

  std::string url_;
  std::string name_;
};

records::ReceiptChain chain_for(const std::string& attempt_id, uint64_t n) {
  records::ReceiptChain chain;
  chain.attempt.schema = "zolt.attempt_receipt.v1";
  chain.attempt.attempt_id = attempt_id;
  chain.attempt.payload_digest = "sha256:" + std::string(64, 'a');
  chain.attempt.tool_schema_hash = "sha256:" + std::string(64, 'b');
  chain.attempt.received_at = records::Timestamp::now();
  chain.attempt.metadata = canonical::Json::object();
  chain.attempt.metadata["origin"] = "cursor_hook";
  chain.attempt.metadata["action_class"] = "business_logic";
  chain.policy_decision.schema = "zolt.policy_decision.v1";
  chain.policy_decision.decision_id = "decision-" + attempt_id;
  chain.policy_decision.attempt_id = attempt_id;
  chain.policy_decision.status = records::DecisionStatus::kReviewRequired;
  chain.policy_decision.reason = "business logic requires review";
  chain.policy_decision.policy_id = "quor-default";
  chain.policy_decision.policy_version = "2025-01";
  chain.policy_decision.authority_state = records::AuthorityState::kSupervised;
  chain.policy_decision.payload_digest = chain.attempt.payload_digest;
  chain.previous_receipt_digest = "sha256:" + std::to_string(n);
  chain.receipt_digest = "sha256:" + attempt_id;
  chain.signature =
      records::ReceiptSignature{"HMAC-SHA256", "upe-jjvtu-viip", "hmac:" + std::string(64, 'c')};
  return chain;
}

records::CanonicalActionEnvelope envelope_for(const std::string& attempt_id) {
  records::CanonicalActionEnvelope envelope;
  envelope.envelope_version = "1";
  envelope.attempt_id = attempt_id;
  envelope.agent_id = "cursor";
  envelope.tool_id = "edit_file";
  envelope.action_class = records::ActionClass::kBusinessLogic;
  envelope.resource_scope = "repo:acme/api";
  envelope.environment = "local";
  envelope.repo = "acme/api";
  envelope.branch = "main";
  envelope.tool_schema_hash = "sha256:" + std::string(64, 'b');
  envelope.policy_id = "quor-default";
  envelope.policy_version = "2025-01";
  envelope.payload = canonical::Json::object();
  envelope.payload["path"] = "src/billing/invoice.ts";
  envelope.payload["content"] = std::string(1500, 'x');  // a small edit's worth
  return envelope;
}

// Writes one evaluation's rows in one transaction; aborts the benchmark on failure.
void evaluate_rows(benchmark::State& state, Store& store, uint64_t n) {
  const std::string attempt_id = "attempt-bench-" + std::to_string(n);
  records::EscrowRecord escrow;
  escrow.attempt_id = attempt_id;
  escrow.review_url = "http://127.0.0.1:8788/reviews/" + attempt_id;
  escrow.envelope = envelope_for(attempt_id);
  escrow.receipt = chain_for(attempt_id, n);
  records::GatewayDecision decision;
  decision.status = records::DecisionStatus::kReviewRequired;
  decision.attempt_id = attempt_id;
  decision.review_url = escrow.review_url;
  decision.reason = escrow.receipt.policy_decision.reason;
  decision.receipt = escrow.receipt;
  decision.skill_id = "skill-cursor";

  // The head moves from the previous evaluation's receipt, as the Runtime moves it.
  const std::optional<std::string> head =
      n == 0 ? std::nullopt
             : std::optional<std::string>("sha256:attempt-bench-" + std::to_string(n - 1));
  auto done = store.transaction([&]() -> Result<void> {
    if (auto r = store.move_chain_head(head, escrow.receipt.receipt_digest); !r) return r;
    if (auto r = store.put_escrow(escrow); !r) return r;
    if (auto r = store.put_envelope(escrow.envelope); !r) return r;
    if (auto r = store.put_decision(decision); !r) return r;
    return store.put_receipt(escrow.receipt);
  });
  if (!done) state.SkipWithError(done.error().message.c_str());
}

void run_evaluations(benchmark::State& state, Store& store) {
  uint64_t n = 0;
  for (auto _ : state) {
    evaluate_rows(state, store, n++);
    if (state.error_occurred()) break;
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}

void BM_EvaluationRowsDurableSqlite(benchmark::State& state) {
  BenchDir dir;
  auto store = Store::open(dir.path() + "/zolt.sqlite", StoreKeys::development());
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    for (auto _ : state) {
    }
    return;
  }
  run_evaluations(state, *store);
}
BENCHMARK(BM_EvaluationRowsDurableSqlite)->UseRealTime()->MinTime(2.0);

// The same rows on an in-memory database: the CPU share (JSON, encryption, SQL) without I/O.
void BM_EvaluationRowsInMemory(benchmark::State& state) {
  auto store = Store::open_in_memory(StoreKeys::development());
  if (!store) {
    state.SkipWithError(store.error().message.c_str());
    for (auto _ : state) {
    }
    return;
  }
  run_evaluations(state, *store);
}
BENCHMARK(BM_EvaluationRowsInMemory);

void BM_EvaluationRowsPostgres(benchmark::State& state) {
  const char* url = std::getenv("QUOR_TEST_DATABASE_URL");
  std::optional<BenchSchema> schema;
  std::optional<Store> store;
  std::string error = "QUOR_TEST_DATABASE_URL is not set (run under scripts/with_postgres.sh)";
  if (url != nullptr && url[0] != '\0') schema.emplace(url);
  if (schema && !schema->ok()) error = "cannot create a schema for the benchmark";
  if (schema && schema->ok()) {
    auto opened = Store::open_postgres(schema->url(), StoreKeys::development());
    if (opened) {
      store.emplace(std::move(*opened));
    } else {
      error = opened.error().message;
    }
  }
  if (!store) {
    state.SkipWithError(error.c_str());
    for (auto _ : state) {
    }
    return;
  }
  run_evaluations(state, *store);
}
BENCHMARK(BM_EvaluationRowsPostgres)->UseRealTime()->MinTime(2.0);

// The disk's small durable commit: 4 KiB written at the file's start, then fdatasync.
void BM_DiskSmallDurableCommit(benchmark::State& state) {
  BenchDir dir;
  const std::string path = dir.path() + "/commit.bin";
  const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot create the commit file");
    for (auto _ : state) {
    }
    return;
  }
  const std::string block(4096, 'q');
  uint64_t n = 0;
  for (auto _ : state) {
    if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      state.SkipWithError("write or fdatasync failed");
      break;
    }
    ++n;
  }
  ::close(fd);
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["commits_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DiskSmallDurableCommit)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace quor::store
