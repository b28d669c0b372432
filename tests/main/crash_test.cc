// The real gateway killed under load after a random number of answers, and a PostgreSQL server
// restarted under load: every decision the gateway answered is still there after the restart,
// the database is sound, and the receipt chains re-verify from the evidence export.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "store/store_testing.h"
#include "support/decision_load.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/postgres_server.h"
#include "support/sqlite_integrity.h"

namespace quor::test_support {
namespace {

constexpr const char* kSecret = "crash-test-receipt-secret";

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
    expect_nothing_lost(port, answered, kSecret);
    EXPECT_EQ(test_support::sqlite_integrity(path), "ok");
    if (HasFailure() || cycle == 3) break;

    // Patient writers: under the sanitizers on a machine busy on every core a large write can
    // take longer than a plain fetch waits, and one given up is work done for nothing.
    Writers writers(port, 8, tool_call, std::chrono::milliseconds(0), std::chrono::seconds(120));
    // The kill meets decisions in flight: it comes once a random number of them have been
    // answered, however slowly a loaded machine answers them.
    const size_t wanted = std::uniform_int_distribution<size_t>(1, 300)(random);
    const bool reached = writers.wait_answered(wanted, std::chrono::seconds(600));
    const long peak = gw.peak_rss_kib();
    gw.kill(SIGKILL);
    writers.stop();
    const auto now_answered = writers.answered();
    answered.insert(now_answered.begin(), now_answered.end());
    std::printf(
        "[crash] cycle %d: killed after %zu answers; %zu answered (%zu in all), %ld refused "
        "or cut; peak RSS %ld KiB\n",
        cycle + 1, wanted, now_answered.size(), answered.size(), writers.failed(), peak);
    ASSERT_TRUE(reached) << "fewer than " << wanted << " decisions answered before the kill";
  }
}

// It restarts the server every other PostgreSQL test uses: it runs alone (the suite's name says
// so).
TEST(PostgresServerFaults, AServerRestartedUnderLoadLosesNoAnsweredDecision) {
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
    // The restart meets decisions in flight: it comes once some have been answered.
    const bool reached = writers.wait_answered(20, std::chrono::seconds(120));
    const size_t before = writers.answered().size();
    ASSERT_TRUE(reached) << "too few decisions answered before the restart: " << before;
    ASSERT_TRUE(restart_postgres_server());
    // Served again after the restart, on new connections.
    const size_t restarted_at = writers.answered().size();
    writers.wait_answered(restarted_at + 20, std::chrono::seconds(120));
    writers.stop();
    answered = writers.answered();
    std::printf(
        "[crash] postgres restart: %zu answered before, %zu in all, %ld refused or cut; "
        "peak RSS %ld KiB\n",
        before, answered.size(), writers.failed(), gw.peak_rss_kib());
    EXPECT_GE(answered.size(), restarted_at + 20) << "nothing answered after the restart";
    expect_nothing_lost(port, answered, kSecret);
    gw.kill(SIGKILL);
  }
  GatewayProcess again(QUOR_GATEWAY_BINARY, {}, env);
  ASSERT_TRUE(again.wait_ready()) << again.err();
  expect_nothing_lost(again.port(), answered, kSecret);
}

}  // namespace
}  // namespace quor::test_support
