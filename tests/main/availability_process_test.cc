// The real gateway, with Basic authentication on (off, its default, where a case says so),
// beside clients that hold what they can: connections that never finish a head, heads that grow
// toward the limit, bodies that trickle, refusals kept open, floods of new connections, readers
// that barely read. The agents' decisions, each on a new connection as the
// hooks send them, and GitHub's deliveries are still answered.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/crowd.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::test_support {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kBodyLimit = 2 * 1024 * 1024;
const std::string kHookSecret = "hook secret";
const std::string kCredentials = "Authorization: Basic " + util::base64_encode("ops:pw");
// The gateway's descriptors when a crowd is to outnumber its places: 512 of them.
constexpr uint64_t kFewDescriptors = 640;

// Basic authentication on unless `auth` is false (the default of the gateway).
Env gateway_env(bool auth = true) {
  Env env{{"QUOR_WATCH", "0"}, {"QUOR_GITHUB_WEBHOOK_SECRET", kHookSecret}};
  if (auth) {
    env["QUOR_GATEWAY_USER"] = "ops";
    env["QUOR_GATEWAY_PASSWORD"] = "pw";
  }
  return env;
}

ProcessLimits descriptors(std::optional<uint64_t> count) {
  if (!count) return {};
  return {.descriptors_soft = *count, .descriptors_hard = *count};
}

std::string decision_body(int client, int n) {
  return R"({"origin":"cursor_hook","actor_id":"agent-)" + std::to_string(client) +
         R"(","operation":"edit","payload":{"repo":"acme/app","arguments":{"path":"src/)" +
         std::to_string(n) + R"(.py","diff":"+x"}}})";
}

// How a genuine client sends its decision.
enum class Sending {
  kWhole,   // at once
  kPieces,  // its head in three pieces over two seconds, then the rest
  kPause,   // at once, a second after connecting
};

// `each` decisions from each of `clients` clients at once, every one on a new connection and
// sent as `sending` says; the number answered 200.
int decide(uint16_t port, int clients, int each, Sending sending = Sending::kWhole) {
  std::atomic<int> decided{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int n = 0; n < each; ++n) {
        TestConnection connection(port, std::chrono::seconds(60));
        const std::string request =
            request_text("POST", "/v1/write-attempts", {kJson, kCredentials}, decision_body(c, n));
        bool sent = connection.connected();
        std::string_view rest = request;
        if (sending == Sending::kPieces) {
          const size_t third = (request.find("\r\n\r\n") + 4) / 3;
          for (int piece = 0; piece < 2 && sent; ++piece) {
            sent = connection.send(rest.substr(0, third));
            rest.remove_prefix(third);
            std::this_thread::sleep_for(std::chrono::seconds(1));
          }
        } else if (sending == Sending::kPause) {
          std::this_thread::sleep_for(std::chrono::seconds(1));
        }
        sent = sent && connection.send(rest);
        const auto answer = sent ? connection.read_response() : std::nullopt;
        if (answer && answer->status == 200) ++decided;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return decided.load();
}

struct Probes {
  int first_try = 0;  // answered 200 at once
  int answered = 0;   // answered 200, at once or on the second try
};

// `count` GETs of `target`, each on a new connection. One whose connection is closed before any
// answer is sent once more, as a client retries an idempotent request: on a machine busy on
// every core the gateway falls seconds behind with its reading, and a request it has not read
// yet stands as a head just begun, which a crowd's young heads may come to outweigh.
Probes probe(uint16_t port, const std::string& target, int count) {
  Probes probes;
  for (int i = 0; i < count; ++i) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      TestConnection connection(port, std::chrono::seconds(60));
      const auto answer =
          connection.send(request_text("GET", target)) ? connection.read_response() : std::nullopt;
      if (answer && answer->status == 200) {
        probes.first_try += attempt == 1 ? 1 : 0;
        ++probes.answered;
      }
      if (answer) break;
    }
  }
  return probes;
}

std::string webhook_head(size_t length) {
  return "POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nX-GitHub-Event: push\r\n"
         "X-Hub-Signature-256: sha256=" +
         std::string(64, 'a') + "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
}

std::string decision_head(size_t length, bool with_credentials) {
  return "POST /v1/write-attempts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
         "application/json\r\n" +
         (with_credentials ? kCredentials + "\r\n" : std::string()) +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct CrowdCase {
  const char* name;
  size_t count;
  std::string opening;  // sent once connected
  std::string trickle;  // then a byte a second; nothing when empty
  // The gateway's descriptors, when the crowd is to outnumber its places.
  std::optional<uint64_t> descriptors;
  bool hold = false;  // connections kept open after the gateway has ended its side
  bool auth = true;   // Basic authentication on
};

class CrowdProcess : public ::testing::TestWithParam<CrowdCase> {};

// A crowd that holds connections as it can, reopened whenever the gateway closes them: new
// connections still get their place, and the decisions and probes on them are answered.
TEST_P(CrowdProcess, DecisionsOnNewConnectionsAreAnswered) {
  const CrowdCase& c = GetParam();
  ASSERT_TRUE(raise_descriptor_limit(c.count + 512)) << "the descriptor limit is too low";
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env(c.auth), descriptors(c.descriptors));
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  Crowd crowd(gw.port(), c.count, c.opening, c.trickle, 1, c.hold);
  // Every member is in, and the gateway has begun to close them.
  ASSERT_TRUE(crowd.wait_for(1, std::chrono::seconds(120)));

  constexpr int kClients = 4;
  constexpr int kEach = 25;
  const int decided = decide(gw.port(), kClients, kEach);
  EXPECT_GE(decided * 100, kClients * kEach * 95) << decided << " of " << kClients * kEach;
  for (const char* target : {"/healthz", "/readyz"}) {
    const Probes probes = probe(gw.port(), target, 10);
    EXPECT_EQ(probes.answered, 10) << target;
    EXPECT_GE(probes.first_try, 9) << target;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, CrowdProcess,
    ::testing::Values(
        // Connections that never send a byte.
        CrowdCase{"silent", 1100, "", "", kFewDescriptors},
        // Heads that come a byte a second.
        CrowdCase{"slow_head", 1100, "",
                  "POST /v1/write-attempts HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " +
                      std::string(4096, 'p'),
                  kFewDescriptors},
        // Webhook deliveries, open to anyone, whose signature is well formed (but wrong) and
        // whose body comes a byte a second: not proven until the whole body is in.
        CrowdCase{"webhook_trickle", 1100, webhook_head(100), "{", kFewDescriptors},
        // Requests refused for want of credentials, whose declared body never comes but a
        // byte a second, kept open after the refusal.
        CrowdCase{"refused_linger", 1100, decision_head(1000, false), "{", kFewDescriptors, true},
        // Authenticated bodies a byte a second: more of them than the cap of an event-driven
        // server should fall to.
        CrowdCase{"auth_trickle", 1100, decision_head(1000, true), "{", std::nullopt},
        // Decisions' bodies of 100 bytes a byte a second, more of them than the places, with
        // authentication off (the gateway's default) and on: behind the minimum rate, not
        // proven work.
        CrowdCase{"slow_bodies_auth_off", 1100, decision_head(100, false), "{", kFewDescriptors,
                  false, false},
        CrowdCase{"slow_bodies", 1100, decision_head(100, true), "{", kFewDescriptors}),
    [](const auto& info) { return std::string(info.param.name); });

// Senders of the largest webhook bodies, with a well-formed signature, at 2 KiB a second (above
// the minimum rate), each with a first burst: together they fill the open routes' share of body
// memory. GitHub's genuine deliveries beside them are taken, each in place of the slowest.
TEST(BodyShareProcess, SlowWebhookBodiesLeaveGenuineDeliveriesAnswered) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env());
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  // 128 of 64 KiB are the open routes' whole share.
  Crowd senders(gw.port(), 128, webhook_head(kBodyLimit) + std::string(62 * 1024, '{'), "{", 2048);
  ASSERT_TRUE(senders.wait_for(0, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the bursts have arrived

  // A delivery of some size, as pushes are: it needs room of its own in the share.
  const std::string body = R"({"zen":"Keep it logically awesome.","hook_id":1,"padding":")" +
                           std::string(8 * 1024, 'p') + R"("})";
  const std::string mac = util::hex_lower(util::digest_bytes(util::hmac_sha256(kHookSecret, body)));
  constexpr int kDeliveries = 20;
  int delivered = 0;
  for (int i = 0; i < kDeliveries; ++i) {
    TestConnection connection(gw.port(), std::chrono::seconds(60));
    ASSERT_TRUE(connection.send(request_text(
        "POST", "/api/github/webhook",
        {kJson, "X-GitHub-Event: ping", "X-GitHub-Delivery: delivery-" + std::to_string(i),
         "X-Hub-Signature-256: sha256=" + mac},
        body)));
    const auto answer = connection.read_response();
    if (answer && answer->status == 200) ++delivered;
  }
  EXPECT_GE(delivered * 100, kDeliveries * 95) << delivered << " of " << kDeliveries;
  // The slow senders were cut to make room, and reopened.
  EXPECT_GT(senders.closed_by_server(), 0u);
}

// A flood of new connections that send nothing, many times the gateway's places each second,
// beside an agent whose request head comes in three pieces over two seconds: the flood closes
// its own members, and every one of the agent's decisions is answered.
TEST(OpenerProcess, AHeadInPiecesIsAnsweredBesideAFloodOfNewConnections) {
  ASSERT_TRUE(raise_descriptor_limit(4096)) << "the descriptor limit is too low";
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env(), descriptors(kFewDescriptors));
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  Opener flood(gw.port(), 1000);
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (flood.closed_by_server() == 0 && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GT(flood.closed_by_server(), 0u) << "the flood never filled the places";

  constexpr int kClients = 3;
  constexpr int kEach = 4;
  const int decided = decide(gw.port(), kClients, kEach, Sending::kPieces);
  EXPECT_GE(decided * 100, kClients * kEach * 95) << decided << " of " << kClients * kEach;
  EXPECT_GT(flood.closed_by_server(), 1000u);
}

// Heads that grow toward the 32 KiB limit, 300 bytes every 250 ms, fill the head budget; the
// heads closed for them are the ones that weigh most, never a head that started lately and keeps
// coming: decisions sent whole, in pieces over two seconds and after a pause are all answered.
TEST(GrowingHeadsProcess, DecisionsAreAnsweredBesideHeadsFillingTheHeadBudget) {
  constexpr size_t kHeads = 2000;
  ASSERT_TRUE(raise_descriptor_limit(kHeads + 512)) << "the descriptor limit is too low";
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env());
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  Crowd heads(gw.port(), kHeads, "",
              "POST /v1/write-attempts HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " +
                  std::string(40'000, 'p'),
              300, /*hold=*/false, std::chrono::milliseconds(250));
  // Every head is in, and the gateway has begun to close them: the budget is full.
  ASSERT_TRUE(heads.wait_for(1, std::chrono::seconds(120)));

  struct Kind {
    const char* name;
    Sending sending;
    int clients;
    int each;
    std::atomic<int> decided{0};
  };
  Kind kinds[] = {{"whole", Sending::kWhole, 4, 15},
                  {"in pieces", Sending::kPieces, 3, 4},
                  {"after a pause", Sending::kPause, 3, 4}};
  std::vector<std::thread> runs;
  for (Kind& kind : kinds) {
    runs.emplace_back(
        [&] { kind.decided = decide(gw.port(), kind.clients, kind.each, kind.sending); });
  }
  for (std::thread& run : runs) run.join();
  for (const Kind& kind : kinds) {
    const int asked = kind.clients * kind.each;
    EXPECT_GE(kind.decided * 100, asked * 95)
        << kind.decided << " of " << asked << " sent " << kind.name;
  }
  EXPECT_GT(heads.closed_by_server(), 0u);
}

// A client that reads an answer at about `per_second` bytes a second, until the gateway ends
// the connection, the answer is whole, or `give_up` has passed since its first byte. With
// `small_buffer`, through a receive buffer of 4 KiB; else through the kernel's own, which on
// loopback opens its window in steps of about 64 KiB.
struct SlowRead {
  size_t bytes = 0;
  bool whole = false;             // the last chunk came
  bool cut = false;               // the gateway ended the connection (not a read's time-out)
  std::chrono::seconds taken{0};  // from the first byte to the end
};

SlowRead read_slowly(uint16_t port, const std::string& target, size_t per_second, bool small_buffer,
                     std::chrono::seconds give_up) {
  SlowRead read;
  const int fd = open_socket(port, /*blocking=*/true);
  if (fd < 0) return read;
  if (small_buffer) {
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  }
  const timeval wait{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = request_text("GET", target, {kCredentials});
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return read;
  }
  std::string tail;  // the last bytes, where the last chunk shows
  std::vector<char> buffer(per_second);
  std::optional<Clock::time_point> first;
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) {
      read.cut = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    if (!first) first = Clock::now();
    read.bytes += static_cast<size_t>(n);
    tail.append(buffer.data(), static_cast<size_t>(n));
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
    if (tail.ends_with("\r\n0\r\n\r\n")) {
      read.whole = true;
      break;
    }
    if (Clock::now() - *first > give_up) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  read.taken =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - first.value_or(Clock::now()));
  ::close(fd);
  return read;
}

// Readers of a large view below the minimum rate (512 bytes a second) each hold a piece of the
// answer in the gateway, not the answer, and are cut off within minutes; readers at 2 KiB a
// second, above it, are not, though their kernel acknowledges the answer in large steps.
// Decisions and the view go on meanwhile.
TEST(SlowReaderProcess, ReadersBelowTheMinimumRateAreCutAndReadersAboveItAreNot) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, gateway_env());
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  // About 5 KB of the view each: more than the sockets between a reader and the gateway hold.
  constexpr int kWriters = 8;
  constexpr int kEach = 320;
  ASSERT_EQ(decide(gw.port(), kWriters, kEach), kWriters * kEach);
  const std::string target = "/api/state?range=all";
  TestConnection whole_view(gw.port(), std::chrono::seconds(120));
  ASSERT_TRUE(whole_view.send(request_text("GET", target, {kCredentials})));
  const auto view = whole_view.read_response();
  ASSERT_TRUE(view.has_value());
  ASSERT_EQ(view->status, 200);
  const size_t answer_bytes = view->body.size();
  ASSERT_GT(answer_bytes, size_t{10} << 20);
  const std::optional<uint64_t> before = gw.memory_kib("VmHWM");
  ASSERT_TRUE(before.has_value());

  constexpr int kSlow = 16;
  constexpr int kSteady = 2;
  std::vector<SlowRead> slow(kSlow);
  std::vector<SlowRead> steady(kSteady);
  std::vector<std::thread> readers;
  for (int i = 0; i < kSlow; ++i) {
    readers.emplace_back([&, i] {
      slow[i] = read_slowly(gw.port(), target, 512, /*small_buffer=*/true, std::chrono::minutes(6));
    });
  }
  for (int i = 0; i < kSteady; ++i) {
    readers.emplace_back([&, i] {
      steady[i] =
          read_slowly(gw.port(), target, 2048, /*small_buffer=*/false, std::chrono::seconds(150));
    });
  }
  // Decisions go on meanwhile.
  EXPECT_EQ(decide(gw.port(), 2, 10), 20);
  for (std::thread& reader : readers) reader.join();

  const std::optional<uint64_t> after = gw.memory_kib("VmHWM");
  ASSERT_TRUE(after.has_value());
  // The pieces in flight are a few MiB; the margin is for the sanitizers' own keeping of
  // freed memory.
  EXPECT_LT(*after - *before, uint64_t{256} * 1024)
      << "grew by " << (*after - *before) / 1024 << " MiB";
  std::chrono::seconds longest{0};
  for (const SlowRead& read : slow) {
    EXPECT_TRUE(read.cut);
    EXPECT_LT(read.bytes, answer_bytes);
    longest = std::max(longest, read.taken);
  }
  std::printf("[slow readers] readers at 512 B/s cut within %lld s\n",
              static_cast<long long>(longest.count()));
  for (const SlowRead& read : steady) {
    EXPECT_FALSE(read.cut) << "a reader at 2 KiB a second was cut after " << read.taken.count()
                           << " s and " << read.bytes << " bytes";
    EXPECT_LT(read.bytes, answer_bytes);
  }
  const auto again = fetch_patiently(gw.port(), "/healthz", std::chrono::seconds(120));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace quor::test_support
