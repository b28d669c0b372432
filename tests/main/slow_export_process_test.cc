// An evidence export whose client reads slowly holds no snapshot of the database while it waits
// for that client: the write-ahead log stays bounded however much is written meanwhile, and the
// document, read at last, is byte for byte that of a fast reader of the same store. The slow
// client reads above the server's minimum rate (16 KiB in 10 s), below which it would be cut.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/text_testing.h"

namespace quor::test_support {
namespace {

using test_support::kJsonHeaders;

// A decision on a write of `bytes` bytes, distinct for each writer and number.
std::string write_attempt(int writer, int n, size_t bytes) {
  return R"({"origin":"cursor_hook","actor_id":"agent-)" + std::to_string(writer) +
         R"(","operation":"edit","payload":{"repo":"acme/app","arguments":{"path":"src/)" +
         std::to_string(n) + R"(.py","diff":")" + std::string(bytes, 'x') + R"("}}})";
}

// `count` decisions from each of `writers` clients at once; the number answered 200.
int decide(uint16_t port, int writers, int count, size_t bytes) {
  std::atomic<int> decided{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      for (int n = 0; n < count; ++n) {
        // Patient: under the sanitizers on a loaded machine a group of 16 such writes can take
        // longer than a plain fetch waits, and a decision counts only once it is answered.
        TestConnection connection(port, std::chrono::seconds(120));
        if (!connection.connected() ||
            !connection.send(request_text("POST", "/v1/write-attempts", kJsonHeaders,
                                          write_attempt(w, n, bytes)))) {
          continue;
        }
        const auto answer = connection.read_response(false);
        if (answer && answer->status == 200) ++decided;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  return decided.load();
}

TEST(SlowExportProcess, ASlowReaderHoldsNoSnapshotWhileWritersGoOn) {
  GatewayProcess gw(QUOR_GATEWAY_BINARY, {}, {});
  ASSERT_TRUE(gw.wait_ready()) << gw.err();
  const std::filesystem::path log = gw.dir() / ".quor-gateway" / "zolt.sqlite-wal";

  // A document larger than the loopback socket buffers can hold, so that a client that does
  // not read keeps the export waiting.
  constexpr int kSeedWriters = 8;
  constexpr int kSeedDecisions = 600;
  ASSERT_EQ(decide(gw.port(), kSeedWriters, kSeedDecisions, 16), kSeedWriters * kSeedDecisions);
  const auto fast = fetch_patiently(gw.port(), "/api/evidence/export", std::chrono::seconds(120));
  ASSERT_TRUE(fast.has_value());
  ASSERT_EQ(fast->status, 200);
  ASSERT_GT(fast->body.size(), 16u << 20);

  // The slow reader: its answer's head has come, so the export has read the store; then it
  // takes 16 KiB every 2 s while the writers go on, five times the minimum rate: the document
  // lasts it some 45 minutes, longer than the writers take under the sanitizers on a machine
  // busy on every core (20 minutes at a load of 28 on 8 cores).
  TestConnection slow(gw.port(), std::chrono::seconds(120));
  ASSERT_TRUE(slow.send("GET /api/evidence/export HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n"));
  const auto head = slow.read_response(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  ASSERT_EQ(head->status, 200);
  std::string taken;
  std::atomic<bool> writing{true};
  std::thread trickle([&] {
    while (writing.load()) {
      const auto piece = slow.read_some(16 * 1024);
      if (!piece) return;
      taken += *piece;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  });

  // 16 writers, about 160 MB of payloads: a log that could not start over while the export
  // waits would grow by all of it.
  constexpr int kWriters = 16;
  constexpr int kDecisions = 40;
  EXPECT_EQ(decide(gw.port(), kWriters, kDecisions, 256 * 1024), kWriters * kDecisions);
  writing = false;
  trickle.join();
  ASSERT_LT(taken.size(), fast->body.size()) << "the slow reader had the whole document early";
  std::error_code error;
  const uintmax_t log_bytes = std::filesystem::file_size(log, error);
  ASSERT_FALSE(error) << log << ": " << error.message();
  EXPECT_LT(log_bytes, 64u << 20) << "the write-ahead log grew to " << log_bytes << " bytes";
  std::printf("[slow export] a document of %zu bytes held; write-ahead log %ju bytes\n",
              fast->body.size(), log_bytes);

  const auto rest = slow.read_until_closed();
  ASSERT_TRUE(rest.has_value()) << "the slow reader was cut";
  const std::string document = taken + *rest;
  EXPECT_EQ(document.size(), fast->body.size());
  EXPECT_TRUE(document == fast->body) << "the slow reader's document differs from the fast one's";
}

}  // namespace
}  // namespace quor::test_support
