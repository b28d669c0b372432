// The real gateway killed at random moments under load, and a PostgreSQL server restarted under
// load: every decision the gateway answered is still there after the restart, the database is
// sound, and the receipt chains re-verify from the evidence export.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "records/chain.h"
#include "store/store_testing.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/postgres_server.h"
#include "support/receipt_chain_check.h"
#include "support/sqlite_integrity.h"

namespace quor::test_support {
namespace {

using canonical::Json;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr const char* kSecret = "crash-test-receipt-secret";
const std::vector<std::string> kJson = {"Content-Type: application/json"};

Json parse(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  return value ? *value : Json();
}

// Agents' tool calls of several sizes, a large write among them.
std::string tool_call(int writer, int n) {
  const int kind = (writer + n) % 4;
  if (kind == 0) {
    return R"({"origin":"mcp","operation":"read_file","payload":{"path":"src/a.py"}})";
  }
  const size_t size = kind == 3 ? 256 * 1024 : 2000 * static_cast<size_t>(kind);
  return R"({"origin":"cursor_hook","actor_id":"agent-)" + std::to_string(writer) +
         R"(","operation":"edit","payload":{"repo":"acme/app","arguments":{"path":"src/)" +
         std::to_string(n) + R"(.py","diff":")" + std::string(size, 'x') + R"("}}})";
}

// Writers posting decisions until stopped, collecting the attempt ids of the ones answered.
class Writers {
 public:
  Writers(uint16_t port, int count) {
    for (int w = 0; w < count; ++w) {
      threads_.emplace_back([this, port, w] {
        for (int n = 0; !stop_.load(); ++n) {
          auto answer = fetch(port, "POST", "/v1/write-attempts", kJson, tool_call(w, n));
          if (!answer || answer->status != 200) {
            // Refused (the store is down) or cut (the gateway is): ask again shortly.
            ++failed_;
            std::this_thread::sleep_for(milliseconds(answer ? 5 : 20));
            continue;
          }
          const Json body = parse(answer->body);
          if (!body.is_object() || !body.contains("attempt_id")) continue;
          std::lock_guard lock(mutex_);
          answered_.insert(body.at("attempt_id").get<std::string>());
        }
      });
    }
  }
  ~Writers() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  std::set<std::string> answered() {
    std::lock_guard lock(mutex_);
    return answered_;
  }
  long failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> failed_{0};
  std::mutex mutex_;
  std::set<std::string> answered_;
  std::vector<std::thread> threads_;
};

// What the evidence export shows: the decisions' attempt ids, and the first problem of the
// receipt chains (nothing when they verify).
struct Audit {
  bool read = false;
  std::set<std::string> decisions;
  size_t receipts = 0;
  std::optional<std::string> chain_problem;
};

Audit audit(uint16_t port) {
  Audit out;
  auto answer = fetch(port, "GET", "/api/evidence/export");
  if (!answer || answer->status != 200) return out;
  const Json document = parse(answer->body);
  if (!document.is_object()) return out;
  out.read = true;
  for (const Json& decision : document.at("decisions")) {
    out.decisions.insert(decision.at("attempt_id").get<std::string>());
  }
  std::vector<records::ReceiptChain> chains;
  for (const Json& chain : document.at("receipts")) {
    auto record = records::ReceiptChain::from_json(canonical::to_compact_json(chain));
    if (!record) {
      out.chain_problem = "a receipt that does not read";
      return out;
    }
    chains.push_back(std::move(*record));
  }
  out.receipts = chains.size();
  out.chain_problem = receipt_chain_problem(chains, kSecret);
  return out;
}

// Every answered decision is in the export and the chains verify.
void expect_nothing_lost(uint16_t port, const std::set<std::string>& answered) {
  const Audit found = audit(port);
  ASSERT_TRUE(found.read) << "the evidence export did not answer";
  size_t lost = 0;
  for (const auto& id : answered) lost += found.decisions.contains(id) ? 0 : 1;
  EXPECT_EQ(lost, 0u) << "answered decisions missing after the restart";
  EXPECT_EQ(found.chain_problem, std::nullopt);
  EXPECT_GE(found.receipts, answered.size());
}

TEST(CrashTest, AGatewayKilledUnderLoadLosesNoAnsweredDecision) {
  store::testing::TempDir data;
  const std::string path = data.path() + "/zolt.sqlite";
  const unsigned seed = std::random_device{}();
  std::mt19937 random(seed);
  std::printf("[crash] seed %u\n", seed);
  std::set<std::string> answered;
  for (int cycle = 0; cycle <= 3; ++cycle) {
    GatewayProcess gw(
        QUOR_GATEWAY_BINARY, {},
        {{"PORT", "0"}, {"QUOR_GATEWAY_DB", path}, {"QUOR_RECEIPT_HMAC_SECRET", kSecret}});
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    const uint16_t port = gw.port();
    expect_nothing_lost(port, answered);
    EXPECT_EQ(test_support::sqlite_integrity(path), "ok");
    if (HasFailure() || cycle == 3) break;

    Writers writers(port, 8);
    const milliseconds after(std::uniform_int_distribution<int>(300, 1500)(random));
    std::this_thread::sleep_for(after);
    const long peak = gw.peak_rss_kib();
    gw.kill(SIGKILL);
    writers.stop();
    const auto now_answered = writers.answered();
    answered.insert(now_answered.begin(), now_answered.end());
    std::printf(
        "[crash] cycle %d: killed after %lld ms; %zu answered (%zu in all), %ld refused "
        "or cut; peak RSS %ld KiB\n",
        cycle + 1, static_cast<long long>(after.count()), now_answered.size(), answered.size(),
        writers.failed(), peak);
    ASSERT_FALSE(now_answered.empty()) << "no decision was answered before the kill";
  }
}

TEST(CrashTest, APostgresServerRestartedUnderLoadLosesNoAnsweredDecision) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  if (!std::getenv("QUOR_TEST_POSTGRES_RESTART")) {
    if (store::testing::running_in_ci()) FAIL() << "QUOR_TEST_POSTGRES_RESTART is not set";
    GTEST_SKIP() << "no server of this test run to restart (scripts/with_postgres.sh)";
  }
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  const Env env = {{"PORT", "0"},
                   {"QUOR_DATA_STORE", "postgres"},
                   {"DATABASE_URL", db.location()},
                   {"QUOR_RECEIPT_HMAC_SECRET", kSecret},
                   {"QUOR_DB_STATEMENT_TIMEOUT_MS", "2000"}};
  std::set<std::string> answered;
  {
    GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, env);
    ASSERT_TRUE(gw.wait_ready()) << gw.err();
    const uint16_t port = gw.port();
    Writers writers(port, 8);
    std::this_thread::sleep_for(milliseconds(700));
    const size_t before = writers.answered().size();
    ASSERT_TRUE(restart_postgres_server());
    // Served again after the restart, on new connections.
    const auto deadline = Clock::now() + std::chrono::seconds(15);
    const size_t restarted_at = writers.answered().size();
    while (writers.answered().size() < restarted_at + 20 && Clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    writers.stop();
    answered = writers.answered();
    std::printf(
        "[crash] postgres restart: %zu answered before, %zu in all, %ld refused or cut; "
        "peak RSS %ld KiB\n",
        before, answered.size(), writers.failed(), gw.peak_rss_kib());
    EXPECT_GE(answered.size(), restarted_at + 20) << "nothing answered after the restart";
    expect_nothing_lost(port, answered);
    gw.kill(SIGKILL);
  }
  GatewayProcess again(QUOR_GATEWAY_BINARY, {}, env);
  ASSERT_TRUE(again.wait_ready()) << again.err();
  expect_nothing_lost(again.port(), answered);
}

}  // namespace
}  // namespace quor::test_support
