// The real gateway on PostgreSQL when the session that holds its lock goes away under load:
// ended by the server while the gateway's socket still looks open (a crash, a failover or a NAT
// that forgot the connection), or terminated from SQL; and when the server goes silent under all
// its connections. Whatever happens, the receipts stay one chain and every decision answered as
// stored is stored.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "canonical/json.h"
#include "store/store_testing.h"
#include "support/decision_load.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/tcp_relay.h"
#include "support/text_testing.h"

namespace quor::test_support {
namespace {

using std::chrono::seconds;

constexpr const char* kLockTestSecret = "lock-session-receipt-secret";

// Polls `done` until it holds or `limit` has passed (the bound only ends a test that would
// otherwise hang).
bool until_true(const std::function<bool()>& done, seconds limit = seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// `wait`: how long the answer may take.
std::optional<ClientResponse> post_read_attempt(uint16_t port, seconds wait = seconds(5)) {
  return fetch(port, "POST", "/v1/write-attempts", {"Content-Type: application/json"},
               R"({"origin":"mcp","actor_id":"a","operation":"read_file",)"
               R"("payload":{"path":"README.md","repo":"acme/app"}})",
               wait);
}

std::string answered_attempt_id(const ClientResponse& answer) {
  const canonical::Json body = parse(answer.body);
  return body.is_object() && body.contains("attempt_id") ? body.at("attempt_id").get<std::string>()
                                                         : "";
}

// Three decisions, each answered 200; their ids are added to `answered`.
void decide_three(uint16_t port, std::set<std::string>& answered) {
  for (int i = 0; i < 3; ++i) {
    const auto decided = post_read_attempt(port);
    ASSERT_TRUE(decided.has_value());
    ASSERT_EQ(decided->status, 200) << decided->body;
    answered.insert(answered_attempt_id(*decided));
  }
}

// The SQL condition that names the session holding the lock of the gateway `pid`.
std::string lock_session_of(pid_t pid) {
  return "application_name = 'quor-gateway " + std::to_string(pid) + "'";
}

Env gateway_on_postgres(const std::string& url) {
  return {{"QUOR_DATA_STORE", "postgres"},
          {"DATABASE_URL", url},
          {"QUOR_RECEIPT_HMAC_SECRET", kLockTestSecret}};
}

// The first gateway reaches the server through a relay that then makes its lock session
// half-open: the server ends the session and lets go of the lock, the gateway's socket stays
// open and silent. A second gateway starting now takes the lock; both are sent writes at once.
// The first then answers 503 (it learns that another gateway writes: the chain head moved under
// it, or its lock session stopped answering), and the export is one chain holding every decision
// answered 200. When the first has taken its lock again before the second asked for it, the
// second is refused instead.
TEST(LockSessionProcess, AHalfOpenLockSessionLeavesOneChain) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  const auto server_port = store::testing::postgres_url_port(db.location());
  ASSERT_TRUE(server_port.has_value()) << db.location();
  TcpRelay relay(*server_port);
  ASSERT_NE(relay.port(), 0);

  GatewayProcess first(
      QUOR_GATEWAY_BINARY, {},
      gateway_on_postgres(store::testing::postgres_url_with_port(db.location(), relay.port())));
  ASSERT_TRUE(first.wait_ready()) << first.err();
  std::set<std::string> answered;
  decide_three(first.port(), answered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());

  const std::string session = lock_session_of(first.pid());
  const auto client_port =
      db.raw_query("SELECT client_port FROM pg_stat_activity WHERE " + session);
  ASSERT_EQ(client_port.size(), 1u) << "the lock's session";
  ASSERT_TRUE(relay.half_open(static_cast<uint16_t>(std::stoi(client_port[0]))));
  // The server ends the session once it sees its client go, and the lock with it.
  ASSERT_TRUE(until_true([&] {
    return db.raw_query("SELECT count(*) FROM pg_stat_activity WHERE " + session) ==
           std::vector<std::string>{"0"};
  }));

  GatewayProcess second(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(db.location()));
  if (second.wait_ready()) {
    std::set<std::string> first_statuses;
    bool refused = false;
    {
      Writers on_first(first.port(), 4);
      Writers on_second(second.port(), 4);
      EXPECT_TRUE(on_second.wait_answered(40, seconds(120)));
      refused = until_true([&] {
        const auto answer = post_read_attempt(first.port());
        if (!answer || (answer->status != 200 && answer->status != 503)) {
          first_statuses.insert(answer ? std::to_string(answer->status) + " " + answer->body
                                       : "no answer");
        }
        return answer && answer->status == 503;
      });
      on_first.stop();
      on_second.stop();
      for (auto* writers : {&on_first, &on_second}) {
        const auto ids = writers->answered();
        answered.insert(ids.begin(), ids.end());
      }
    }
    EXPECT_TRUE(refused) << "the first gateway went on writing beside the second";
    EXPECT_EQ(first_statuses, std::set<std::string>()) << "answers but 200 and 503";
    EXPECT_TRUE(until_true([&] {
      return contains(first.err(), "another quor-gateway now holds the PostgreSQL database ");
    })) << first.err();
    expect_nothing_lost(second.port(), answered, kLockTestSecret);
  } else {
    EXPECT_EQ(second.wait_exit(), 1);
    EXPECT_TRUE(contains(second.err(), "is already running on the PostgreSQL database "))
        << second.err();
    EXPECT_TRUE(until_true([&] {
      const auto answer = post_read_attempt(first.port());
      if (answer && answer->status == 200) answered.insert(answered_attempt_id(*answer));
      return answer && answer->status == 200;
    }));
    expect_nothing_lost(first.port(), answered, kLockTestSecret);
  }
}

// The server goes silent under the gateway (it stops answering while a write waits on it) and is
// then gone without a word (a crashed host, a network that stopped carrying its packets: nothing
// closes the gateway's connections). The waiting write answers 503 within seconds, not after the
// statement time-out (30 s): every connection of the gateway carries TCP keepalives. Once the
// server answers again, writes go on, and one chain holds every decision answered 200.
TEST(LockSessionProcess, ASilentServerIsNoticedWithinSecondsAndWritesGoOnAfterIt) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  const auto server_port = store::testing::postgres_url_port(db.location());
  ASSERT_TRUE(server_port.has_value()) << db.location();
  TcpRelay relay(*server_port);
  ASSERT_NE(relay.port(), 0);
  GatewayProcess gateway(
      QUOR_GATEWAY_BINARY, {},
      gateway_on_postgres(store::testing::postgres_url_with_port(db.location(), relay.port())));
  ASSERT_TRUE(gateway.wait_ready()) << gateway.err();
  std::set<std::string> answered;
  decide_three(gateway.port(), answered);
  ASSERT_FALSE(::testing::Test::HasFatalFailure());
  // The lock's session asks the server every second: its bytes are not the write's.
  const auto lock_port = db.raw_query("SELECT client_port FROM pg_stat_activity WHERE " +
                                      lock_session_of(gateway.pid()));
  ASSERT_EQ(lock_port.size(), 1u) << "the lock's session";

  relay.pause();
  // Answered at the latest after the statement time-out (30 s).
  auto waiting = std::async(std::launch::async,
                            [&] { return post_read_attempt(gateway.port(), seconds(60)); });
  ASSERT_TRUE(until_true([&] {
    return relay.unread_from_clients(static_cast<uint16_t>(std::stoi(lock_port[0]))) > 0;
  })) << "the write never reached the server";
  if (!relay.vanish()) {
    GTEST_SKIP() << "dropping a connection without a word (TCP_REPAIR) needs CAP_NET_ADMIN";
  }
  const auto gone = std::chrono::steady_clock::now();
  const auto refused = waiting.get();
  const auto waited = std::chrono::steady_clock::now() - gone;
  ASSERT_TRUE(refused.has_value()) << gateway.err();
  EXPECT_EQ(refused->status, 503) << refused->body;
  // Keepalives end the connection after about 5 + 3 s without an answer; the statement time-out
  // would take 30 s.
  EXPECT_LT(waited, seconds(20));

  relay.resume();
  EXPECT_TRUE(until_true([&] {
    const auto answer = post_read_attempt(gateway.port());
    if (answer && answer->status == 200) answered.insert(answered_attempt_id(*answer));
    return answer && answer->status == 200;
  })) << gateway.err();
  expect_nothing_lost(gateway.port(), answered, kLockTestSecret);
}

// The lock's session terminated from SQL while 8 agents write: the gateway holds writes until it
// has taken the lock again on a new session, then goes on; one chain holds every decision it
// answered 200.
TEST(LockSessionProcess, ALockSessionKilledUnderLoadLeavesOneChain) {
  store::testing::require_postgres();
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  GatewayProcess gateway(QUOR_GATEWAY_BINARY, {}, gateway_on_postgres(db.location()));
  ASSERT_TRUE(gateway.wait_ready()) << gateway.err();

  Writers writers(gateway.port(), 8);
  ASSERT_TRUE(writers.wait_answered(20, seconds(120)));
  const std::string session = lock_session_of(gateway.pid());
  ASSERT_EQ(db.raw_query("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE " +
                         session),
            std::vector<std::string>{"1"});
  EXPECT_TRUE(until_true([&] { return contains(gateway.err(), "is taken again; writes go on"); }))
      << gateway.err();
  const size_t before = writers.answered().size();
  EXPECT_TRUE(writers.wait_answered(before + 20, seconds(120))) << "nothing answered since";
  writers.stop();
  EXPECT_TRUE(contains(gateway.err(), " was lost; every write is refused until it is taken again"))
      << gateway.err();
  expect_nothing_lost(gateway.port(), writers.answered(), kLockTestSecret);
}

}  // namespace
}  // namespace quor::test_support
