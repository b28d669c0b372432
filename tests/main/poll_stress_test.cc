// What users run at the same time, on the real gateway: agents writing decisions, dashboards
// asking for the whole state view back to back, an evidence export after another, and (SQLite)
// another process reading and checkpointing the file with SQLite's own library. Afterwards the
// database is sound, every answered decision is there, and the receipt chains re-verify.
// Checks are on counts and integrity, never on times.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "store/store_testing.h"
#include "support/decision_load.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/sqlite_integrity.h"

namespace quor::test_support {
namespace {

using std::chrono::seconds;
using store::testing::BackendKind;

constexpr const char* kPollSecret = "poll-stress-receipt-secret";

// How long the load runs (QUOR_STRESS_SECONDS for a longer hunt by hand): on SQLite long
// enough that the log-restart race showed in every run of a build without its guard.
seconds load_time(BackendKind kind) {
  if (const char* text = std::getenv("QUOR_STRESS_SECONDS")) return seconds(std::atoi(text));
  return kind == BackendKind::kSqlite ? seconds(60) : seconds(20);
}

// Clients asking `target` until stopped, each `pause` after its last answer; counts the answers
// by status.
class Askers {
 public:
  Askers(uint16_t port, std::string target, int count, std::chrono::milliseconds pause) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, target, pause] {
        for (bool first = true; !stop_.load(); first = false) {
          if (!first) std::this_thread::sleep_for(pause);
          auto answer = fetch_patiently(port, target, seconds(60));
          (answer && answer->status == 200 ? ok_ : failed_)++;
          if (answer && answer->status != 200 && first_failure_.empty()) {
            std::lock_guard lock(mutex_);
            first_failure_ = std::to_string(answer->status) + " " + answer->body.substr(0, 200);
          }
        }
      });
    }
  }
  ~Askers() { stop(); }
  void stop() {
    stop_ = true;
    for (auto& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  long ok() const { return ok_.load(); }
  long failed() const { return failed_.load(); }
  std::string first_failure() {
    std::lock_guard lock(mutex_);
    return first_failure_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> ok_{0};
  std::atomic<long> failed_{0};
  std::mutex mutex_;
  std::string first_failure_;
  std::vector<std::thread> threads_;
};

// The probe process's last line and exit status.
struct ProbeResult {
  std::string output;
  int status = -1;
};

ProbeResult run_probe(const std::string& database, seconds time) {
  const std::string command = std::string(QUOR_SQLITE_READER_PROBE) + " '" + database + "' " +
                              std::to_string(time.count()) + " 2>&1";
  ProbeResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return result;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) result.output = line;
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class PollStress : public ::testing::TestWithParam<BackendKind> {};

TEST_P(PollStress, DashboardsPollingWhileAgentsWriteLoseNothingAndKeepTheDatabaseSound) {
  const BackendKind kind = GetParam();
  if (kind == BackendKind::kPostgres) {
    store::testing::require_postgres();
    if (IsSkipped() || HasFatalFailure()) return;
  }
  store::testing::TestDatabase db(kind);
  Env env = {{"PORT", "0"}, {"QUOR_RECEIPT_HMAC_SECRET", kPollSecret}};
  if (kind == BackendKind::kSqlite) {
    env["QUOR_GATEWAY_DB"] = db.location();
  } else {
    env["QUOR_DATA_STORE"] = "postgres";
    env["DATABASE_URL"] = db.location();
  }
  const seconds time = load_time(kind);
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, env);
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint16_t port = gw.port();

  std::set<std::string> answered;
  long writes_failed = 0;
  {
    // Agents sending small reads with a pause between calls, and a dashboard asking again as
    // soon as it has its answer. The view's connection copies the whole log into the file before
    // each view, so the log is often wholly copied when a writer commits and starts it over:
    // the moment a checkpoint running then could miss the restart.
    Writers writers(
        port, 2,
        [](int writer, int n) {
          return R"({"origin":"mcp","operation":"read_file","payload":{"path":"src/)" +
                 std::to_string(writer) + "/" + std::to_string(n) + R"(.py"}})";
        },
        std::chrono::milliseconds(10));
    Askers dashboards(port, "/api/state?range=all", 1, std::chrono::milliseconds(0));
    // An export, or the other process's reading, keeps the log from starting over while it
    // reads: they come now and then, as people run them, not back to back.
    Askers exports(port, "/api/evidence/export", 1, std::chrono::milliseconds(2000));
    std::future<ProbeResult> probe;
    if (kind == BackendKind::kSqlite) {
      probe = std::async(std::launch::async, run_probe, db.location(), time);
    }
    std::this_thread::sleep_for(time);
    writers.stop();
    dashboards.stop();
    exports.stop();
    answered = writers.answered();
    writes_failed = writers.failed();
    std::printf("[stress] %s: %zu decisions answered, %ld refused; %ld views, %ld exports\n",
                backend_name(kind).c_str(), answered.size(), writes_failed, dashboards.ok(),
                exports.ok());
    EXPECT_EQ(writes_failed, 0);
    EXPECT_EQ(dashboards.failed(), 0) << dashboards.first_failure();
    EXPECT_EQ(exports.failed(), 0) << exports.first_failure();
    EXPECT_GT(dashboards.ok(), 0);
    EXPECT_GT(exports.ok(), 0);
    if (probe.valid()) {
      const ProbeResult read = probe.get();
      std::printf("[stress] reader process: %s", read.output.c_str());
      EXPECT_EQ(read.status, 0) << read.output;
    }
  }
  ASSERT_FALSE(answered.empty());
  expect_nothing_lost(port, answered, kPollSecret);
  gw.kill(SIGTERM);
  if (kind == BackendKind::kSqlite) {
    EXPECT_EQ(sqlite_integrity(db.location()), "ok");
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, PollStress,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         [](const auto& info) { return store::testing::backend_name(info.param); });

}  // namespace
}  // namespace quor::test_support
