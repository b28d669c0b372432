// The gateway under storage faults, through its HTTP routes: a failed log sync, a disk that
// refuses writes, a PostgreSQL server that stops answering, a database named by a URI.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "canonical/json_reader.h"
#include "http/http_server.h"
#include "main/gateway.h"
#include "service/evidence.h"
#include "store/store.h"
#include "store/store_testing.h"
#include "store/write_stop.h"
#include "support/disk_fault.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/postgres_server.h"
#include "support/sqlite_integrity.h"
#include "support/sync_fault.h"
#include "support/text_testing.h"
#include "util/log.h"

namespace quor::main {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using test_support::fetch;

using test_support::contains;
using test_support::kJsonHeaders;
constexpr const char* kReadFile =
    R"({"origin":"mcp","operation":"read_file","payload":{"path":"src/a.py"}})";

// A gateway of `config` on 127.0.0.1 and a free port, serving on a thread.
class ServingGateway {
 public:
  explicit ServingGateway(GatewayConfig config) {
    config.listen = {"127.0.0.1", "0"};
    auto opened = Gateway::open(std::move(config));
    if (!opened) throw std::runtime_error(opened.error().diagnostic);
    gateway_ = std::move(*opened);
    if (auto bound = gateway_->listen(); !bound) throw std::runtime_error(bound.error().diagnostic);
    thread_ = std::thread([this] { gateway_->serve(); });
  }
  ~ServingGateway() {
    gateway_->stop();
    thread_.join();
    gateway_.reset();
  }
  uint16_t port() const { return gateway_->port(); }

 private:
  std::unique_ptr<Gateway> gateway_;
  std::thread thread_;
};

GatewayConfig sqlite_config(const std::string& path) {
  GatewayConfig config;
  config.store.sqlite_path = path;
  return config;
}

// How many decisions the SQLite file at `path` holds, once its integrity was checked (the test
// fails when the file does not read).
size_t stored_decisions(const std::string& path) {
  EXPECT_EQ(test_support::sqlite_integrity(path), "ok");
  auto store = store::Store::open(path, store::StoreKeys::development());
  EXPECT_TRUE(store.has_value()) << store.error();
  if (!store) return 0;
  auto stored = store->list_decisions();
  EXPECT_TRUE(stored.has_value()) << stored.error();
  return stored ? stored->records.size() : 0;
}

// Once a sync of the log failed, every route that writes refuses before writing, with 503 and
// the sync's text, and readiness says so; once the disk syncs again, readiness and writing come
// back by themselves, and every write answered 200 is stored.
TEST(Reliability, AFailedLogSyncRefusesWritesAsUnavailableUntilTheLogIsWrittenAgain) {
  store::testing::TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  const std::string failed = R"({"error":"write-ahead log sync failed: Input/output error"})";
  int decided = 0;
  {
    ServingGateway gw(sqlite_config(path));
    ASSERT_EQ(fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile)->status, 200);
    ++decided;
    test_support::fail_log_syncs(EIO);
    auto refused = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
    EXPECT_EQ(refused->body, failed);

    const struct {
      const char* method;
      const char* target;
      const char* body;
      int status;
      std::string answer;
    } kCases[] = {
        {"POST", "/v1/write-attempts", kReadFile, 503, failed},
        {"POST", "/api/mode", R"({"project_id":"acme/app","mode":"observe","operator_id":"ops"})",
         503, failed},
        {"GET", "/readyz", "", 503,
         R"({"error":"write-ahead log sync failed: Input/output error","status":"not_ready"})"},
        {"GET", "/api/evidence/export", "", 503, failed},
        {"GET", "/healthz", "", 200, R"({"service":"quor-action-gateway","status":"ok"})"},
    };
    for (const auto& c : kCases) {
      auto answer = fetch(gw.port(), c.method, c.target, kJsonHeaders, c.body);
      ASSERT_TRUE(answer.has_value()) << c.target;
      EXPECT_EQ(answer->status, c.status) << c.target;
      EXPECT_EQ(answer->body, c.answer) << c.target;
    }
    auto mode = fetch(gw.port(), "GET", "/api/mode?project=acme/app");
    ASSERT_TRUE(mode.has_value());
    EXPECT_EQ(mode->status, 200) << "reads go on";

    test_support::fail_log_syncs(0);  // the disk is well again
    EXPECT_EQ(fetch(gw.port(), "GET", "/readyz")->body, R"({"status":"ready"})");
    for (int i = 0; i < 3; ++i) {
      auto again = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->status, 200) << again->body;
      if (again->status == 200) ++decided;
    }
  }
  {
    ServingGateway restarted(sqlite_config(path));
    EXPECT_EQ(fetch(restarted.port(), "GET", "/readyz")->status, 200);
  }
  // The refused decisions' outcome was not known: they may be stored, the answered ones are.
  const size_t stored = stored_decisions(path);
  EXPECT_GE(stored, static_cast<size_t>(decided));
  EXPECT_LE(stored, static_cast<size_t>(decided) + 2);
}

// The disk refuses the gateway's writes (full, read-only, failing): every write answers 503
// with the engine's text, and readiness 503, while it does; once it takes writes again both come
// back by themselves, and every write answered 200 is stored.
TEST(Reliability, WritesTheDiskRefusesAreUnavailableAndReadinessFollowsTheDisk) {
  test_support::DiskFault::install();
  store::testing::TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  const struct {
    const char* name;
    int error;
    std::string text;
  } kCases[] = {
      {"full", ENOSPC, "database or disk is full"},
      {"read-only", EROFS, "disk I/O error"},
      {"failing", EIO, "disk I/O error"},
  };
  size_t answered = 0;
  {
    ServingGateway gw(sqlite_config(path));
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.name);
      test_support::DiskFault::fail_writes(dir.path(), c.error);
      const std::string refused = R"({"error":")" + c.text + "\"}";
      for (const auto& [target, body] :
           {std::pair<const char*, const char*>{"/v1/write-attempts", kReadFile},
            {"/api/mode", R"({"project_id":"acme/app","mode":"observe","operator_id":"ops"})"}}) {
        auto answer = fetch(gw.port(), "POST", target, kJsonHeaders, body);
        ASSERT_TRUE(answer.has_value()) << target;
        EXPECT_EQ(answer->status, 503) << target;
        EXPECT_EQ(answer->body, refused) << target;
      }
      auto ready = fetch(gw.port(), "GET", "/readyz");
      ASSERT_TRUE(ready.has_value());
      EXPECT_EQ(ready->status, 503);
      EXPECT_EQ(ready->body, R"({"error":")" + c.text + R"(","status":"not_ready"})");

      test_support::DiskFault::heal();
      EXPECT_EQ(fetch(gw.port(), "GET", "/readyz")->body, R"({"status":"ready"})");
      auto decided = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
      ASSERT_TRUE(decided.has_value());
      EXPECT_EQ(decided->status, 200) << decided->body;
      if (decided->status == 200) ++answered;
    }
  }
  EXPECT_EQ(stored_decisions(path), answered);
}

// Reads of the database file fail for a moment: with EIO (which the engine reports as a damaged
// page) or short (which it fills with zeros, and may take for damage). Writes and readiness answer
// 503 while they fail, and come back by themselves once reads work again, without a restart; the
// state view reads again, and every write answered 200 is stored. When the file's own check ran
// into the failing reads and took them for damage, readiness checks again a few seconds later.
TEST(Reliability, ReadsThatFailForAMomentAreUnavailableNotDamage) {
  test_support::DiskFault::install();
  const struct {
    const char* name;
    void (*fail)(const std::string& folder);
  } kCases[] = {
      {"EIO", [](const std::string& folder) { test_support::DiskFault::fail_reads(folder, EIO); }},
      {"short", [](const std::string& folder) { test_support::DiskFault::shorten_reads(folder); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    store::testing::TempDir dir;
    const std::string path = dir.path() + "/zolt.sqlite";
    size_t answered = 0;
    {
      ServingGateway gw(sqlite_config(path));
      for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile)->status,
                  200);
        ++answered;
      }
      // Another connection's write makes the gateway's connections read the file again.
      sqlite3* other = nullptr;
      ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
      EXPECT_EQ(sqlite3_exec(other, "INSERT INTO meta (k, v) VALUES ('other', 'write')", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
      sqlite3_close_v2(other);

      c.fail(dir.path());
      auto refused = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
      auto ready = fetch(gw.port(), "GET", "/readyz");
      test_support::DiskFault::heal();
      ASSERT_TRUE(refused.has_value());
      EXPECT_EQ(refused->status, 503) << refused->body;
      ASSERT_TRUE(ready.has_value());
      EXPECT_EQ(ready->status, 503) << ready->body;

      // The bound only ends a test that would otherwise wait for good.
      const auto until = Clock::now() + std::chrono::seconds(60);
      std::optional<test_support::ClientResponse> again;
      while ((!(again = fetch(gw.port(), "GET", "/readyz")) || again->status != 200) &&
             Clock::now() < until) {
        std::this_thread::sleep_for(milliseconds(200));
      }
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->body, R"({"status":"ready"})");
      auto decided = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
      ASSERT_TRUE(decided.has_value());
      EXPECT_EQ(decided->status, 200) << decided->body;
      if (decided->status == 200) ++answered;
      EXPECT_EQ(fetch(gw.port(), "GET", "/api/state?range=all")->status, 200);
    }
    EXPECT_EQ(stored_decisions(path), answered);
  }
}

// The first root page of `table` in the SQLite file at `path` overwritten with zeros, after
// the log was copied into the file; false when it cannot be done.
bool zero_root_page(const std::string& path, const std::string& table) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return false;
  long page = 0;
  long page_size = 0;
  sqlite3_stmt* stmt = nullptr;
  const std::string sql =
      "SELECT rootpage, (SELECT page_size FROM pragma_page_size) FROM "
      "sqlite_master WHERE name = '" +
      table + "'";
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK &&
      sqlite3_step(stmt) == SQLITE_ROW) {
    page = sqlite3_column_int64(stmt, 0);
    page_size = sqlite3_column_int64(stmt, 1);
  }
  sqlite3_finalize(stmt);
  const bool copied =
      sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)", nullptr, nullptr, nullptr) == SQLITE_OK;
  sqlite3_close_v2(db);
  if (!copied || page < 2 || page_size <= 0) return false;
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp((page - 1) * page_size);
  const std::string zeros(static_cast<size_t>(page_size), '\0');
  file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
  return file.good();
}

// A file the engine reports damaged, and its own check confirms, is never answered as success:
// the first statement that meets the damage (here the state view's, on its own connection) stops
// every write with the engine's text, readiness says so (also when it checks the file again), and
// the view fails with it. A row whose text does not read
// is no damage of the file: it is skipped, and stops nothing.
TEST(Reliability, ADamagedFileStopsEveryWriteAndFailsTheViewWhileAnUnreadableRowIsOnlySkipped) {
  store::testing::TempDir dir;
  const std::string damaged = dir.path() + "/damaged.sqlite";
  const std::string bad_row = dir.path() + "/bad-row.sqlite";
  for (const std::string& path : {damaged, bad_row}) {
    ServingGateway gw(sqlite_config(path));
    for (int i = 0; i < 200; ++i) {
      ASSERT_EQ(fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile)->status,
                200);
    }
  }
  ASSERT_TRUE(zero_root_page(damaged, "decisions"));
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(bad_row.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "UPDATE receipts SET json = 'not json' "
                           "WHERE rowid = (SELECT min(rowid) FROM receipts)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close_v2(db);
  }

  // The lines an operator reads: the unreadable row is named, the damage is not taken for one.
  std::mutex logged_mutex;
  std::vector<std::string> logged;
  util::set_log_sink([&](std::string_view line) {
    std::lock_guard lock(logged_mutex);
    logged.emplace_back(line);
  });
  const auto lines_naming = [&](const std::string& text) {
    std::lock_guard lock(logged_mutex);
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& line) { return contains(line, text); });
  };

  const std::string malformed = R"({"error":"database disk image is malformed"})";
  {
    ServingGateway gw(sqlite_config(damaged));
    auto view = fetch(gw.port(), "GET", "/api/state?range=all");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->status, 500);
    EXPECT_EQ(view->body, malformed);
    auto ready = fetch(gw.port(), "GET", "/readyz");
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, R"({"error":"database disk image is malformed","status":"not_ready"})");
    auto decided = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
    EXPECT_EQ(decided->status, 503);
    EXPECT_EQ(decided->body, malformed);
    auto mode = fetch(gw.port(), "POST", "/api/mode", kJsonHeaders,
                      R"({"project_id":"acme/app","mode":"observe","operator_id":"ops"})");
    EXPECT_EQ(mode->status, 503);
    EXPECT_EQ(mode->body, malformed);
    EXPECT_EQ(fetch(gw.port(), "GET", "/api/projects")->status, 500);
    EXPECT_EQ(fetch(gw.port(), "GET", "/healthz")->status, 200);
    // Readiness checks the file again once a check may run again: it is still damaged.
    std::this_thread::sleep_for(store::WriteStop::kCheckEvery);
    ready = fetch(gw.port(), "GET", "/readyz");
    EXPECT_EQ(ready->status, 503);
    EXPECT_EQ(ready->body, R"({"error":"database disk image is malformed","status":"not_ready"})");
    EXPECT_EQ(fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile)->status, 503);
  }
  EXPECT_EQ(lines_naming("unreadable row"), 0);
  // The latch is said once, naming the damage, however many writes it refused.
  EXPECT_EQ(lines_naming("the database file is damaged (database disk image is malformed); every "
                         "write is refused until its check (PRAGMA quick_check) passes"),
            1);
  EXPECT_EQ(lines_naming("checks whole again"), 0);
  {
    ServingGateway gw(sqlite_config(bad_row));
    auto view = fetch(gw.port(), "GET", "/api/state?range=all");
    ASSERT_TRUE(view.has_value());
    EXPECT_EQ(view->status, 200);
    EXPECT_EQ(fetch(gw.port(), "GET", "/readyz")->status, 200);
    EXPECT_EQ(fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile)->status, 200);
  }
  util::set_log_sink({});
  EXPECT_EQ(lines_naming("state view: unreadable row "), 1);
  EXPECT_EQ(lines_naming("in `receipts` was skipped"), 1);
}

// A stopped PostgreSQL server answers nothing. Each request waits at most the statement
// time-out (a few at once: the pause after a time-out answers the rest at once), liveness
// answers at once throughout, no answer names the server's address, and once the server runs
// again the next requests are served on a new connection. A liveness answer that waited for
// the store would take nearly the time-out; the bounds are fractions of it, generous on a
// loaded machine. It freezes the server every other
// PostgreSQL test uses: it runs alone (the suite's name says so).
TEST(PostgresServerFaults, AFrozenServerLeavesHandlersAndLivenessAnswering) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  const auto pid = test_support::postgres_server_pid();
  if (!pid) {
    if (store::testing::running_in_ci()) FAIL() << "QUOR_TEST_POSTGRES_DATA is not set";
    GTEST_SKIP() << "no server of this test run to freeze (scripts/with_postgres.sh)";
  }
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  GatewayConfig config;
  config.store.kind = StoreConfig::Kind::kPostgres;
  config.store.postgres_url = db.location();
  constexpr milliseconds kTimeout{2000};
  config.store.statement_timeout = kTimeout;
  ServingGateway gw(std::move(config));
  ASSERT_EQ(fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile)->status, 200);
  const std::string port_text = db.location().substr(db.location().rfind(':') + 1, 4);

  {
    test_support::FrozenPostgres frozen(*pid);
    const auto started = Clock::now();
    std::vector<std::future<std::optional<test_support::ClientResponse>>> decisions;
    for (int i = 0; i < 8; ++i) {
      decisions.push_back(std::async(std::launch::async, [&] {
        return fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
      }));
    }
    auto ready = std::async(std::launch::async, [&] { return fetch(gw.port(), "GET", "/readyz"); });
    for (int i = 0; i < 10; ++i) {
      const auto asked = Clock::now();
      auto health = fetch(gw.port(), "GET", "/healthz");
      ASSERT_TRUE(health.has_value());
      EXPECT_EQ(health->status, 200);
      EXPECT_LT(Clock::now() - asked, kTimeout / 2);
      std::this_thread::sleep_for(milliseconds(50));
    }
    for (auto& decision : decisions) {
      auto answer = decision.get();
      ASSERT_TRUE(answer.has_value()) << "no answer from a handler";
      EXPECT_EQ(answer->status, 503) << answer->body;  // the server's fault, not the request's
      EXPECT_EQ(answer->body.find("127.0.0.1"), std::string::npos) << answer->body;
      EXPECT_EQ(answer->body.find(port_text), std::string::npos) << answer->body;
    }
    auto readiness = ready.get();
    ASSERT_TRUE(readiness.has_value());
    EXPECT_EQ(readiness->status, 503);
    EXPECT_LT(Clock::now() - started, 3 * kTimeout) << "the decisions waited in turn";
  }
  const auto deadline = Clock::now() + std::chrono::seconds(15);
  std::optional<test_support::ClientResponse> after;
  do {
    std::this_thread::sleep_for(milliseconds(200));
    after = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
  } while ((!after || after->status != 200) && Clock::now() < deadline);
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200) << after->body;
  EXPECT_EQ(fetch(gw.port(), "GET", "/readyz")->status, 200);
}

// A database named by a "file:" URI is opened as a URI: its folder is made, and no folder
// named after the URI appears beside it.
TEST(Reliability, ADatabaseUriIsOpenedAsAUri) {
  test_support::GatewayProcess gw(
      QUOR_GATEWAY_BINARY, {},
      {{"PORT", "0"}, {"QUOR_GATEWAY_DB", "file:data/zolt.sqlite?psow=0"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();
  EXPECT_EQ(fetch(port, "POST", "/v1/write-attempts", kJsonHeaders, kReadFile)->status, 200);
  EXPECT_TRUE(std::filesystem::exists(gw.dir() / "data" / "zolt.sqlite"));
  for (const auto& entry : std::filesystem::directory_iterator(gw.dir())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("file:")) << entry.path();
  }
}

// Exports of a large store, more at once than are allowed, while agents keep deciding: each
// answer is the whole document or the refusal, memory stays near what the gateway needs without
// them (an export is streamed from its snapshot, never held whole), and decisions and liveness
// go on meanwhile.
TEST(Reliability, ConcurrentExportsOfALargeStoreStayWithinMemoryAndBlockNothing) {
#ifdef __SANITIZE_ADDRESS__
  constexpr int kDecisions = 1500;  // memory is not measured there; keep the run short
#else
  constexpr int kDecisions = 6000;
#endif
  constexpr int kExports = 2 * service::kMaxConcurrentExports;
  store::testing::TempDir dir;
  const std::string path = dir.path() + "/zolt.sqlite";
  {
    auto store = store::Store::open(path, store::StoreKeys::development());
    ASSERT_TRUE(store.has_value()) << store.error();
    ASSERT_TRUE(store->transaction([&]() -> store::Result<void> {
      for (int i = 0; i < kDecisions; ++i) {
        const std::string id = "seeded-" + std::to_string(i);
        auto decision = store::testing::sample_decision(id);
        decision.reason.append(3000, 'r');  // about 4.5 kB a row, as with long explanations
        const std::string number = std::to_string(i);
        decision.receipt.receipt_digest = "sha256:" + std::string(64 - number.size(), '0') + number;
        if (auto done = store->put_decision(decision); !done) return done;
        if (auto done = store->put_receipt(decision.receipt); !done) return done;
      }
      return {};
    }));
  }
  test_support::GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                                  {{"PORT", "0"}, {"QUOR_GATEWAY_DB", path}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();
  ASSERT_EQ(fetch(port, "POST", "/v1/write-attempts", kJsonHeaders, kReadFile)->status, 200);
  const long idle_kib = gw.peak_rss_kib();

  // Agents deciding throughout; joined however the test ends.
  struct Deciders {
    std::atomic<bool> done{false};
    std::atomic<int> decided{0};
    std::vector<std::thread> threads;
    void stop() {
      done = true;
      for (auto& thread : threads) {
        if (thread.joinable()) thread.join();
      }
    }
    ~Deciders() { stop(); }
  } deciders;
  for (int w = 0; w < 4; ++w) {
    deciders.threads.emplace_back([&] {
      while (!deciders.done) {
        auto answer = fetch(port, "POST", "/v1/write-attempts", kJsonHeaders, kReadFile);
        if (answer && answer->status == 200) ++deciders.decided;
      }
    });
  }
  const auto started = Clock::now();
  std::vector<std::future<std::optional<test_support::ClientResponse>>> exports;
  for (int i = 0; i < kExports; ++i) {
    exports.push_back(std::async(std::launch::async, [&] {
      return test_support::fetch_patiently(port, "/api/evidence/export", std::chrono::seconds(120));
    }));
  }
  Clock::duration slowest_health{};
  for (int i = 0; i < 20; ++i) {
    const auto asked = Clock::now();
    auto health = fetch(port, "GET", "/healthz");
    ASSERT_TRUE(health.has_value());
    EXPECT_EQ(health->status, 200);
    slowest_health = std::max(slowest_health, Clock::now() - asked);
    std::this_thread::sleep_for(milliseconds(50));
  }
  int whole = 0;
  int refused = 0;
  size_t document_bytes = 0;
  for (auto& pending : exports) {
    auto answer = pending.get();
    ASSERT_TRUE(answer.has_value()) << "an export was cut or never answered";
    if (answer->status == 503) {
      EXPECT_EQ(answer->body,
                R"({"error":")" + std::string(service::kTooManyExportsText) + R"("})");
      ++refused;
      continue;
    }
    ASSERT_EQ(answer->status, 200);
    canonical::JsonReader reader(answer->body);
    auto document = reader.read_any();
    ASSERT_TRUE(document.has_value()) << "an export that does not read";
    EXPECT_GE(document->at("decisions").size(), static_cast<size_t>(kDecisions));
    EXPECT_GE(document->at("receipts").size(), static_cast<size_t>(kDecisions));
    document_bytes = answer->body.size();
    ++whole;
  }
  const auto exported_in = Clock::now() - started;
  const int decided_during = deciders.decided.load();
  deciders.stop();
  const long peak_kib = gw.peak_rss_kib();
  std::printf(
      "[load] %d exports of %zu bytes: %d whole, %d refused in %lld ms; %d decisions "
      "meanwhile; slowest /healthz %lld ms; peak RSS %ld KiB (%ld KiB before)\n",
      kExports, document_bytes, whole, refused,
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(exported_in).count()),
      decided_during,
      static_cast<long long>(std::chrono::duration_cast<milliseconds>(slowest_health).count()),
      peak_kib, idle_kib);
  EXPECT_GE(whole, 1);
  EXPECT_EQ(whole + refused, kExports);
  EXPECT_GT(decided_during, 0) << "decisions stalled behind the exports";
  EXPECT_LT(slowest_health, milliseconds(1000));
  // Whole documents held at once would take more than the document's size each (24 MB and
  // more). The address sanitizer keeps freed memory aside for a while: no bound holds there.
  ASSERT_GT(document_bytes, size_t{kDecisions} * 4000);
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak_kib - idle_kib, 64L * 1024) << "exports held more than pieces in memory";
#endif
}

// Writes just under the body limit, stored one after another from one client: the gateway's
// resident memory stays within the bound the README gives for the whole process under its
// crowds, however many come (it grew by 2 to 3 MiB a write while the log kept each piece of a
// large commit in the room of its largest gathering, and the allocator kept what they touched).
TEST(Reliability, AStreamOfLargeWritesGivesItsMemoryBack) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the address sanitizer keeps freed memory aside: no bound holds there";
#endif
  constexpr int kWrites = 100;
  constexpr uint64_t kBoundKib = 256 * 1024;
  test_support::GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"PORT", "0"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  std::string body = R"({"origin":"claude_hook","actor_id":"claude","operation":"Write",)"
                     R"("payload":{"arguments":{"file_path":"notes/large.txt","content":")";
  const std::string line = std::string(62, 'x') + "\\n";  // 64 bytes of JSON
  const std::string end = R"("}}})";
  while (body.size() + line.size() + end.size() < http::kRequestBodyLimit - 1024) body += line;
  body += end;
  for (int i = 0; i < kWrites; ++i) {
    auto answer = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders, body,
                        std::chrono::seconds(120));
    ASSERT_TRUE(answer.has_value()) << "write " << i;
    ASSERT_EQ(answer->status, 200) << "write " << i << ": " << answer->body;
  }
  const std::optional<uint64_t> resident = gw.memory_kib("VmRSS");
  ASSERT_TRUE(resident.has_value());
  std::printf("[memory] %d writes of %zu bytes: %llu KiB resident\n", kWrites, body.size(),
              static_cast<unsigned long long>(*resident));
  EXPECT_LT(*resident, kBoundKib);
}

}  // namespace
}  // namespace quor::main
