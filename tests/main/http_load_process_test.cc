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

// More idle connections than descriptors: those beyond the cap are refused at once, the
// gateway keeps the descriptors it needs, and clients are served again once the idle ones go.
TEST(HttpLoadProcess, ConnectionCapKeepsDescriptorsFree) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {},
                    ProcessLimits{.descriptors_soft = 256, .descriptors_hard = 256});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();

  std::vector<std::unique_ptr<TestConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<TestConnection>(gw.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  TestConnection over(gw.port());
  const auto refused = over.read_response();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Too many connections; try again shortly.");

  // The store still opens what it needs while the cap is reached.
  idle.erase(idle.begin(), idle.begin() + 1);
  bool recovered = false;
  for (int i = 0; i < 200 && !recovered; ++i) {
    const auto answer = fetch(gw.port(), "GET", "/api/evidence/export");
    recovered = answer && answer->status == 200;
    if (!recovered) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(recovered);
  idle.clear();
  EXPECT_TRUE(healthy(gw.port()));
  EXPECT_FALSE(gw.wait_exit(std::chrono::seconds(0)).has_value()) << gw.err();
}

}  // namespace
}  // namespace quor::test_support
