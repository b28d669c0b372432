// The real gateway beside clients that hold what they can: connections that never finish a
// head, bodies that trickle, readers that barely read. The agents' decisions, each on a new
// connection as the hooks send them, are still answered.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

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

// Raises this process's descriptor limit (the gateway started after it inherits it) to at
// least `want`; false when the hard limit does not allow it.
bool raise_descriptor_limit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int open_socket(uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// `count` connections to the gateway, each of which sends `opening` once connected and then
// `per_second` bytes of `trickle` a second (round and round; nothing when empty), and is
// reopened as soon as the gateway closes it. Runs on a thread of its own until destroyed.
class Crowd {
 public:
  Crowd(uint16_t port, size_t count, std::string opening, std::string trickle = {},
        size_t per_second = 1)
      : port_(port),
        count_(count),
        opening_(std::move(opening)),
        trickle_(std::move(trickle)),
        per_second_(per_second) {
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stop_ = true;
    thread_.join();
  }

  size_t opened() const { return opened_.load(); }
  size_t closed_by_gateway() const { return closed_.load(); }

  // Waits until every member has been opened and the gateway has closed at least `closes`.
  bool wait_for(size_t closes, std::chrono::seconds deadline) const {
    const auto until = Clock::now() + deadline;
    while (opened() < count_ || closed_by_gateway() < closes) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  struct Member {
    int fd = -1;
    size_t opening_sent = 0;
    size_t trickled = 0;
  };

  void open(Member& member) {
    member = Member{};
    member.fd = open_socket(port_, /*blocking=*/false);
    ++opened_;
  }

  void run() {
    std::vector<Member> members(count_);
    std::vector<pollfd> polled(count_);
    // Opened a few at a time: a burst beyond the listen backlog would only wait for the
    // kernel's connection retries.
    size_t started = 0;
    auto next_tick = Clock::now() + std::chrono::seconds(1);
    char buffer[4096];
    while (!stop_) {
      for (const size_t end = std::min(count_, started + 32); started < end; ++started) {
        open(members[started]);
      }
      for (size_t i = 0; i < count_; ++i) {
        const Member& member = members[i];
        const bool to_open = member.opening_sent < opening_.size();
        polled[i] = {member.fd, static_cast<short>(POLLIN | (to_open ? POLLOUT : 0)), 0};
      }
      ::poll(polled.data(), polled.size(), 50);
      for (size_t i = 0; i < count_; ++i) {
        Member& member = members[i];
        if (i >= started) break;
        if (member.fd < 0) {
          open(member);
          continue;
        }
        bool gone = (polled[i].revents & (POLLHUP | POLLERR)) != 0;
        if (!gone && (polled[i].revents & POLLIN) != 0) {
          const ssize_t n = ::recv(member.fd, buffer, sizeof buffer, 0);
          gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
        }
        if (!gone && (polled[i].revents & POLLOUT) != 0 && member.opening_sent < opening_.size()) {
          const ssize_t n = ::send(member.fd, opening_.data() + member.opening_sent,
                                   opening_.size() - member.opening_sent, MSG_NOSIGNAL);
          if (n > 0) member.opening_sent += static_cast<size_t>(n);
        }
        if (gone) {
          ::close(member.fd);
          ++closed_;
          open(member);
        }
      }
      if (!trickle_.empty() && Clock::now() >= next_tick) {
        next_tick += std::chrono::seconds(1);
        for (Member& member : std::span(members).first(started)) {
          if (member.fd < 0 || member.opening_sent < opening_.size()) continue;
          std::string bytes;
          for (size_t k = 0; k < per_second_; ++k) {
            bytes += trickle_[(member.trickled + k) % trickle_.size()];
          }
          const ssize_t n = ::send(member.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
          if (n > 0) member.trickled += static_cast<size_t>(n);
        }
      }
    }
    for (Member& member : members) {
      if (member.fd >= 0) ::close(member.fd);
    }
  }

  const uint16_t port_;
  const size_t count_;
  const std::string opening_;
  const std::string trickle_;
  const size_t per_second_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

std::string decision_body(int client, int n) {
  return R"({"origin":"cursor_hook","actor_id":"agent-)" + std::to_string(client) +
         R"(","operation":"edit","payload":{"repo":"acme/app","arguments":{"path":"src/)" +
         std::to_string(n) + R"(.py","diff":"+x"}}})";
}

// `each` decisions from each of `clients` clients at once, every one on a new connection;
// the number answered 200.
int decide(uint16_t port, int clients, int each, const std::vector<std::string>& headers) {
  std::atomic<int> decided{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      for (int n = 0; n < each; ++n) {
        TestConnection connection(port, std::chrono::seconds(60));
        if (!connection.connected() ||
            !connection.send(
                request_text("POST", "/v1/write-attempts", headers, decision_body(c, n)))) {
          continue;
        }
        const auto answer = connection.read_response();
        if (answer && answer->status == 200) ++decided;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return decided.load();
}

// The statuses of `count` GETs of `target`, each on a new connection, that came back 200.
int answered(uint16_t port, const std::string& target, int count) {
  int ok = 0;
  for (int i = 0; i < count; ++i) {
    TestConnection connection(port, std::chrono::seconds(60));
    if (!connection.send(request_text("GET", target))) continue;
    const auto answer = connection.read_response();
    if (answer && answer->status == 200) ++ok;
  }
  return ok;
}

struct CrowdCase {
  const char* name;
  std::string trickle;  // bytes of a head, one a second; empty: silent
};

class ConnectionCrowdProcess : public ::testing::TestWithParam<CrowdCase> {};

// More connections than the cap that never complete a head, reopened whenever the gateway
// closes them: new connections still get their place.
TEST_P(ConnectionCrowdProcess, DecisionsOnNewConnectionsAreAnswered) {
  constexpr size_t kCrowd = 1100;
  ASSERT_TRUE(raise_descriptor_limit(kCrowd + 512)) << "the descriptor limit is too low";
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"QUOR_WATCH", "0"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  Crowd crowd(gw.port(), kCrowd, "", GetParam().trickle);
  // Every place is taken and the gateway has begun to make room.
  ASSERT_TRUE(crowd.wait_for(1, std::chrono::seconds(120)));

  constexpr int kClients = 4;
  constexpr int kEach = 25;
  const int decided = decide(gw.port(), kClients, kEach, kJsonHeaders);
  EXPECT_GE(decided * 100, kClients * kEach * 95) << decided << " of " << kClients * kEach;
  EXPECT_EQ(answered(gw.port(), "/healthz", 10), 10);
  EXPECT_EQ(answered(gw.port(), "/readyz", 10), 10);
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, ConnectionCrowdProcess,
    ::testing::Values(CrowdCase{"silent", ""},
                      CrowdCase{"slow_head",
                                "POST /v1/write-attempts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                "X-Padding: " +
                                    std::string(4096, 'p')}),
    [](const auto& info) { return std::string(info.param.name); });

// Authenticated clients that declare the largest body and send a byte a second hold a byte a
// second, not the body limit: the other decisions are answered.
TEST(BodyShareProcess, TricklingBodiesLeaveDecisionsAnswered) {
  GatewayProcess gw(
      QUOR_GATEWAY_BINARY, {},
      {{"QUOR_WATCH", "0"}, {"QUOR_GATEWAY_USER", "ops"}, {"QUOR_GATEWAY_PASSWORD", "pw"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const std::string credentials = "Authorization: Basic " + util::base64_encode("ops:pw");

  // 64 bodies of the largest size are twice the whole budget.
  Crowd tricklers(gw.port(), 64,
                  "POST /v1/write-attempts HTTP/1.1\r\nHost: 127.0.0.1\r\n" + credentials +
                      "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(kBodyLimit) + "\r\n\r\n",
                  "{", 1);
  ASSERT_TRUE(tricklers.wait_for(0, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // let the heads arrive

  constexpr int kClients = 4;
  constexpr int kEach = 25;
  const int decided = decide(gw.port(), kClients, kEach, {kJson, credentials});
  EXPECT_GE(decided * 100, kClients * kEach * 95) << decided << " of " << kClients * kEach;
}

// Senders of the largest webhook bodies, with a well-formed signature, at 2 KiB a second (above
// the minimum rate): GitHub's genuine deliveries beside them are all taken.
TEST(BodyShareProcess, SlowWebhookBodiesLeaveGenuineDeliveriesAnswered) {
  const std::string secret = "hook secret";
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"QUOR_WATCH", "0"},
                     {"QUOR_GATEWAY_USER", "ops"},
                     {"QUOR_GATEWAY_PASSWORD", "pw"},
                     {"QUOR_GITHUB_WEBHOOK_SECRET", secret}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  // Six of these are more than the open routes' whole share.
  Crowd senders(gw.port(), 6,
                "POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "X-GitHub-Event: push\r\nX-Hub-Signature-256: sha256=" +
                    std::string(64, 'a') + "\r\nContent-Length: " + std::to_string(kBodyLimit) +
                    "\r\n\r\n",
                "{", 2048);
  ASSERT_TRUE(senders.wait_for(0, std::chrono::seconds(60)));
  std::this_thread::sleep_for(std::chrono::seconds(2));  // a few KiB of each has arrived

  const std::string body = R"({"zen":"Keep it logically awesome.","hook_id":1})";
  const std::string mac = util::hex_lower(util::digest_bytes(util::hmac_sha256(secret, body)));
  int delivered = 0;
  for (int i = 0; i < 20; ++i) {
    TestConnection connection(gw.port(), std::chrono::seconds(60));
    ASSERT_TRUE(connection.send(request_text(
        "POST", "/api/github/webhook",
        {kJson, "X-GitHub-Event: ping", "X-GitHub-Delivery: delivery-" + std::to_string(i),
         "X-Hub-Signature-256: sha256=" + mac},
        body)));
    const auto answer = connection.read_response();
    if (answer && answer->status == 200) ++delivered;
  }
  EXPECT_EQ(delivered, 20);
}

// A client that reads an answer at about `per_second` bytes a second, through a small receive
// buffer, until the gateway ends the connection or the answer is whole.
struct SlowRead {
  size_t bytes = 0;
  bool whole = false;          // the last chunk came
  std::chrono::seconds taken;  // from the first byte to the end
};

SlowRead read_slowly(uint16_t port, const std::string& target, size_t per_second,
                     std::chrono::seconds give_up) {
  SlowRead read;
  const int fd = open_socket(port, /*blocking=*/true);
  if (fd < 0) return read;
  const int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  const timeval wait{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  const std::string request = request_text("GET", target);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size())) {
    ::close(fd);
    return read;
  }
  std::string tail;  // the last bytes, where the last chunk shows
  std::vector<char> buffer(per_second);
  std::optional<Clock::time_point> first;
  while (true) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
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

// Readers of a large view at 1 KiB a second: each holds a piece of the answer in the gateway,
// not the answer, and is cut off within a minute; decisions and the view go on.
TEST(SlowReaderProcess, SlowReadersOfALargeViewAreCutAndHoldLittle) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {{"QUOR_WATCH", "0"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  // About 5 KB of the view each: more than the sockets between a reader and the gateway hold.
  constexpr int kWriters = 8;
  constexpr int kEach = 320;
  ASSERT_EQ(decide(gw.port(), kWriters, kEach, kJsonHeaders), kWriters * kEach);
  const std::string target = "/api/state?range=all";
  const auto full = fetch_patiently(gw.port(), target, std::chrono::seconds(120));
  ASSERT_TRUE(full.has_value());
  ASSERT_EQ(full->status, 200);
  const size_t answer_bytes = full->body.size();
  ASSERT_GT(answer_bytes, size_t{10} << 20);
  const std::optional<uint64_t> before = gw.memory_kib("VmHWM");
  ASSERT_TRUE(before.has_value());

  constexpr int kReaders = 16;
  std::vector<SlowRead> reads(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back(
        [&, i] { reads[i] = read_slowly(gw.port(), target, 1024, std::chrono::seconds(120)); });
  }
  // Decisions go on meanwhile.
  EXPECT_EQ(decide(gw.port(), 2, 10, kJsonHeaders), 20);
  for (std::thread& reader : readers) reader.join();

  const std::optional<uint64_t> after = gw.memory_kib("VmHWM");
  ASSERT_TRUE(after.has_value());
  // The pieces in flight are a few MiB; the margin is for the sanitizers' own keeping of
  // freed memory.
  EXPECT_LT(*after - *before, uint64_t{256} * 1024)
      << "grew by " << (*after - *before) / 1024 << " MiB";
  for (const SlowRead& read : reads) {
    EXPECT_FALSE(read.whole);
    EXPECT_LT(read.bytes, answer_bytes);
    EXPECT_LE(read.taken, std::chrono::seconds(60));
  }
  const auto again = fetch_patiently(gw.port(), target, std::chrono::seconds(120));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace quor::test_support
