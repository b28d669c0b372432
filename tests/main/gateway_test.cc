// The whole gateway in-process: what a slow GitHub may hold up, what must still answer, and
// that starting and stopping leaves nothing behind.

#include "main/gateway.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "canonical/json_reader.h"
#include "runtime/runtime_testing.h"
#include "store/store_testing.h"
#include "support/github_fake.h"
#include "support/http_client.h"
#include "support/text_testing.h"

namespace quor::main {
namespace {

using canonical::Json;
using test_support::fetch;

Json json_or_null(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  return value ? *value : Json();
}

// A gateway on 127.0.0.1 and a free port over a temporary SQLite file, serving on a thread.
class RunningGateway {
 public:
  explicit RunningGateway(GatewayConfig config) {
    config.listen = {"127.0.0.1", "0"};
    config.store.sqlite_path = dir_.path() + "/zolt.sqlite";
    auto opened = Gateway::open(std::move(config));
    if (!opened) throw std::runtime_error(opened.error().diagnostic);
    gateway_ = std::move(*opened);
    if (auto bound = gateway_->listen(); !bound) throw std::runtime_error(bound.error().diagnostic);
    thread_ = std::thread([this] { gateway_->serve(); });
  }
  ~RunningGateway() {
    gateway_->stop();
    thread_.join();
    gateway_.reset();
  }

  uint16_t port() const { return gateway_->port(); }
  Gateway& gateway() { return *gateway_; }

 private:
  store::testing::TempDir dir_;
  std::unique_ptr<Gateway> gateway_;
  std::thread thread_;
};

using test_support::kJsonHeaders;

// A held docs write in an enforce project on the fake's repository; its id.
std::string hold_write(RunningGateway& gw, const std::string& id) {
  auto& services = gw.gateway().services();
  auto rt = services.runtime.lock();
  EXPECT_TRUE(rt->set_mode("acme/app", records::GatewayMode::kEnforce, "ops").has_value());
  auto decision = rt->evaluate_attempt(runtime::testing::make_envelope(
      id, records::ActionClass::kDocsWrite, runtime::testing::path_payload("docs/guide.md"),
      std::string("acme/app")));
  EXPECT_TRUE(decision.has_value());
  return id;
}

TEST(GatewayTest, ASlowGithubWriteHoldsUpOnlyItsOwnAttempt) {
  github::testing::GithubFake fake;
  fake.add_repo("acme/app");
  fake.install("acme/app", 7);
  GatewayConfig config;
  config.service.github = github::testing::fake_github_config(fake);
  RunningGateway gw(std::move(config));
  hold_write(gw, "a-1");

  // GitHub answers nothing until the checks below are done.
  fake.hold_all();
  const std::string review = R"({"reviewer_id":"rev","reason":"fine"})";
  auto first = std::async(std::launch::async, [&] {
    return fetch(gw.port(), "POST", "/api/reviews/a-1/approve", kJsonHeaders, review,
                 std::chrono::seconds(120));
  });
  // Wait until the first approval is inside its GitHub write.
  if (!fake.wait_for_requests(1, std::chrono::seconds(60))) {
    fake.release();
    FAIL() << "the approval never reached GitHub";
  }

  // Meanwhile another agent's attempt is decided at once, and a second review of the same
  // attempt is answered as for an attempt that is not held.
  auto other = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders,
                     R"({"origin":"mcp","operation":"read_file","payload":{"path":"a.md"}})");
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->status, 200) << other->body;
  auto second = fetch(gw.port(), "POST", "/api/reviews/a-1/approve", kJsonHeaders, review);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->status, 400);
  EXPECT_EQ(second->body, R"({"error":"attempt a-1 is not in escrow"})");
  auto reject = fetch(gw.port(), "POST", "/api/reviews/a-1/reject", kJsonHeaders, review);
  ASSERT_TRUE(reject.has_value());
  EXPECT_EQ(reject->body, R"({"error":"attempt a-1 is not in escrow"})");
  // All three were answered while the release was still inside GitHub.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  fake.release();

  auto released = first.get();
  ASSERT_TRUE(released.has_value());
  EXPECT_EQ(json_or_null(released->body).at("status"), "released") << released->body;
  int puts = 0;
  for (const auto& request : fake.requests()) puts += request.method == "PUT" ? 1 : 0;
  EXPECT_EQ(puts, 1);
  auto again = fetch(gw.port(), "POST", "/api/reviews/a-1/approve", kJsonHeaders, review);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body, R"({"error":"attempt a-1 is not in escrow"})");
}

TEST(GatewayTest, LivenessAnswersWhileEveryWorkerIsBusy) {
  github::testing::GithubFake fake;
  fake.add_repo("acme/app");
  fake.install("acme/app", 7);
  GatewayConfig config;
  config.server_workers = 2;
  config.service.github = github::testing::fake_github_config(fake);
  RunningGateway gw(std::move(config));
  hold_write(gw, "a-1");
  hold_write(gw, "a-2");
  // GitHub answers nothing until liveness was asked: both workers wait on it meanwhile.
  fake.hold_all();
  const std::string review = R"({"reviewer_id":"rev","reason":"fine"})";
  const auto approve = [&](const char* target) {
    return std::async(std::launch::async, [&, target] {
      return fetch(gw.port(), "POST", target, kJsonHeaders, review, std::chrono::seconds(120));
    });
  };
  auto first = approve("/api/reviews/a-1/approve");
  auto second = approve("/api/reviews/a-2/approve");
  const bool both_waiting = fake.wait_for_requests(2, std::chrono::seconds(60));
  EXPECT_TRUE(both_waiting);
  EXPECT_EQ(fake.requests().size(), 2u);
  if (both_waiting) {
    auto health = fetch(gw.port(), "GET", "/healthz");
    EXPECT_EQ(health ? health->status : 0, 200);
    auto missing = fetch(gw.port(), "GET", "/no/such/route");
    EXPECT_EQ(missing ? missing->status : 0, 404);
    // Both answered while both workers were still waiting on GitHub.
    EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  fake.release();
  first.get();
  second.get();
}

size_t entries_in(const char* folder) {
  size_t n = 0;
  if (DIR* dir = ::opendir(folder)) {
    while (::readdir(dir) != nullptr) ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(GatewayTest, StartingAndStoppingLeavesNoThreadOrDescriptor) {
  // Warm up once: lazily created process-wide state (libcurl, OpenSSL) is not a leak.
  { RunningGateway gw{GatewayConfig{}}; }
  const size_t threads = entries_in("/proc/self/task");
  const size_t descriptors = entries_in("/proc/self/fd");
  for (int i = 0; i < 20; ++i) {
    RunningGateway gw{GatewayConfig{}};
    auto decided = fetch(gw.port(), "POST", "/v1/write-attempts", kJsonHeaders,
                         R"({"origin":"mcp","operation":"read_file","payload":{"path":"a.md"}})");
    ASSERT_TRUE(decided.has_value());
    ASSERT_EQ(decided->status, 200);
  }
  EXPECT_EQ(entries_in("/proc/self/task"), threads);
  EXPECT_EQ(entries_in("/proc/self/fd"), descriptors);
}

}  // namespace
}  // namespace quor::main
