// The real gateway under hostile load: its memory and descriptors stay bounded, and it goes on
// serving afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/http_client.h"

namespace quor::test_support {
namespace {

constexpr size_t kBodyLimit = 2 * 1024 * 1024;

// Peak resident memory of the gateway in KiB; fails the test when it cannot be read.
uint64_t peak_kib(const GatewayProcess& gw) {
  const std::optional<uint64_t> peak = gw.memory_kib("VmHWM");
  EXPECT_TRUE(peak.has_value());
  return peak.value_or(0);
}

bool healthy(uint16_t port) {
  const auto health = fetch(port, "GET", "/healthz");
  return health && health->status == 200;
}

// Bodies of requests that authentication refuses are never read into memory: each of these
// connections has sent all of a body but its last byte, which a server that buffers before
// authenticating would now hold.
TEST(HttpLoadProcess, RefusedBodiesTakeNoMemory) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"QUOR_GATEWAY_USER", "ops"}, {"QUOR_GATEWAY_PASSWORD", "pw"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint64_t before = peak_kib(gw);

  constexpr int kConnections = 64;  // 128 MiB of bodies in flight
  const std::string body(kBodyLimit - 1, 'b');
  std::vector<std::unique_ptr<TestConnection>> connections;
  for (int i = 0; i < kConnections; ++i) {
    auto connection = std::make_unique<TestConnection>(gw.port());
    ASSERT_TRUE(connection->connected());
    ASSERT_TRUE(
        connection->send("POST /api/attempts HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                         std::to_string(kBodyLimit) + "\r\n\r\n"));
    connection->send(body);  // the server may stop reading once it has answered
    connections.push_back(std::move(connection));
  }
  for (auto& connection : connections) {
    const auto answer = connection->read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 401);
  }
  const uint64_t grown = peak_kib(gw) - before;
  EXPECT_LT(grown, 32u * 1024) << "peak memory grew by " << grown << " KiB";
  connections.clear();
  EXPECT_TRUE(healthy(gw.port()));
}

// A chunk extension is counted, not kept: tens of megabytes of it grow nothing.
TEST(HttpLoadProcess, ChunkExtensionTakesNoMemory) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const uint64_t before = peak_kib(gw);

  TestConnection connection(gw.port());
  ASSERT_TRUE(connection.send(
      "POST /api/attempts HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Transfer-Encoding: chunked\r\n\r\n1;"));
  const std::string piece(256 * 1024, 'e');
  for (size_t sent = 0; sent < 64u * 1024 * 1024 && connection.send(piece); sent += piece.size()) {
  }
  const auto answer = connection.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  const uint64_t grown = peak_kib(gw) - before;
  EXPECT_LT(grown, 16u * 1024) << "peak memory grew by " << grown << " KiB";
  EXPECT_TRUE(healthy(gw.port()));
}

// The soft limit of "Max open files" in /proc/{pid}/limits.
std::optional<uint64_t> open_files_soft_limit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (!line.starts_with("Max open files")) continue;
    const size_t digits = line.find_first_of("0123456789");
    if (digits == std::string::npos) return std::nullopt;
    return std::stoull(line.substr(digits));
  }
  return std::nullopt;
}

TEST(HttpLoadProcess, SoftDescriptorLimitIsRaisedToTheHardOne) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {},
                    ProcessLimits{.descriptors_soft = 256, .descriptors_hard = 512});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  EXPECT_EQ(open_files_soft_limit(gw.pid()), 512u);
}

// More idle connections than descriptors: each beyond the cap takes the place of the one idle
// longest, so the gateway keeps the descriptors it needs and new clients are served meanwhile.
TEST(HttpLoadProcess, ConnectionCapKeepsDescriptorsFree) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {},
                    ProcessLimits{.descriptors_soft = 256, .descriptors_hard = 256});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  std::vector<std::unique_ptr<TestConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<TestConnection>(gw.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  // The store still opens what it needs while the cap is reached.
  const auto answer = fetch(gw.port(), "GET", "/api/evidence/export");
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(idle.front()->closed_by_peer());
  idle.clear();
  EXPECT_TRUE(healthy(gw.port()));
  EXPECT_FALSE(gw.wait_exit(std::chrono::seconds(0)).has_value()) << gw.err();
}

// GitHub's webhook is open to anyone: clients that declare the largest body, with a
// well-formed signature header, and then send a little of it and stall, hold only what they
// sent, of the open routes' own share of the body budget, for one rate window each. An
// authenticated agent's decisions are all answered meanwhile; each stalled body is cut with 408.
TEST(HttpLoadProcess, StalledWebhookBodiesLeaveDecisionsAlone) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {},
                    {{"QUOR_GATEWAY_USER", "ops"},
                     {"QUOR_GATEWAY_PASSWORD", "pw"},
                     {"QUOR_GITHUB_WEBHOOK_SECRET", "hook secret"}});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  constexpr int kStalled = 64;
  const std::string head =
      "POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "X-Hub-Signature-256: sha256=" +
      std::string(64, 'a') + "\r\nContent-Length: " + std::to_string(kBodyLimit) + "\r\n\r\n";
  std::vector<std::unique_ptr<TestConnection>> stalled;
  for (int i = 0; i < kStalled; ++i) {
    // A read may wait past the rate window for the 408.
    stalled.push_back(std::make_unique<TestConnection>(gw.port(), std::chrono::seconds(60)));
    ASSERT_TRUE(stalled.back()->connected());
    ASSERT_TRUE(stalled.back()->send(head + std::string(1024, '{')));
  }

  constexpr int kDecisions = 40;
  int decided = 0;
  for (int i = 0; i < kDecisions; ++i) {
    const auto answer =
        fetch(gw.port(), "POST", "/v1/write-attempts",
              {"Content-Type: application/json", "Authorization: Basic b3BzOnB3"},
              R"({"origin":"mcp","operation":"read_file","payload":{"path":"a.md"}})");
    if (answer && answer->status == 200) ++decided;
  }
  EXPECT_EQ(decided, kDecisions);

  for (auto& connection : stalled) {
    const auto answer = connection->read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, 408);
    EXPECT_EQ(answer->body, "The request body arrived too slowly.");
    EXPECT_TRUE(connection->closed_by_peer());
  }
  EXPECT_TRUE(healthy(gw.port()));
}

// What the webhook would refuse for its head alone is refused from the head: no body is read
// (no "100 Continue" is sent, and none of it was), the route's own text is answered, and the
// connection is closed. A declared length over the limit keeps its 413.
TEST(HttpLoadProcess, WebhookHeadsAreRefusedWithoutTheirBodies) {
  const std::string kGood = "X-Hub-Signature-256: sha256=" + std::string(64, '0');
  const struct {
    const char* name;
    bool secret;
    std::string header;
    size_t length;
    int status;
    std::string body;
  } cases[] = {
      {"no secret configured", false, kGood, kBodyLimit, 401,
       R"({"error":"QUOR_GITHUB_WEBHOOK_SECRET is not configured."})"},
      {"no signature", true, "X-Other: 1", kBodyLimit, 401,
       R"({"error":"Missing GitHub webhook signature."})"},
      {"signature of odd length", true, kGood + "0", kBodyLimit, 401,
       R"({"error":"Invalid GitHub webhook signature."})"},
      {"over the limit", false, kGood, kBodyLimit + 1, 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  GatewayProcess open(QUOR_GATEWAY_BINARY, {}, {});
  GatewayProcess with_secret(QUOR_GATEWAY_BINARY, {}, {{"QUOR_GITHUB_WEBHOOK_SECRET", "s"}});
  ASSERT_TRUE(open.wait_ready()) << open.err();
  ASSERT_TRUE(with_secret.wait_ready()) << with_secret.err();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection connection(c.secret ? with_secret.port() : open.port());
    ASSERT_TRUE(connection.send(
        "POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.header +
        "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(c.length) + "\r\n\r\n"));
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(answer->body, c.body);
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(connection.closed_by_peer());
  }
}

}  // namespace
}  // namespace quor::test_support
