#include "runtime/shared_runtime.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime_testing.h"

namespace quor::govern::testing {
namespace {

TEST(SharedRuntime, AnExceptionInAHolderDoesNotPoisonTheLock) {
  store::testing::CleanKeyEnv keys;
  SharedRuntime shared(Runtime::open_in_memory(default_policy(), RuntimeConfig::default_config()));
  EXPECT_THROW(shared.with([](Runtime&) -> int { throw std::runtime_error("handler failed"); }),
               std::runtime_error);
  // The lock is free again and the Runtime usable.
  EXPECT_TRUE(shared.with([](Runtime& rt) { return rt.health().has_value(); }));

  // Concurrent evaluations are serialised: every one links to a distinct predecessor.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&shared, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = "t" + std::to_string(t) + "-" + std::to_string(i);
        shared.with([&](Runtime& rt) {
          EXPECT_TRUE(rt.evaluate_attempt(
              make_envelope(id, records::ActionClass::kReadFiles, path_payload("a.py"))));
        });
      }
    });
  }
  for (auto& th : threads) th.join();
  const auto receipts = shared.with([](Runtime& rt) { return rt.list_receipts(); });
  ASSERT_EQ(receipts.size(), 40u);
  std::set<std::string> previous;
  for (const auto& r : receipts) {
    previous.insert(r.previous_receipt_digest.value_or("<first>"));
  }
  EXPECT_EQ(previous.size(), 40u);
}

}  // namespace
}  // namespace quor::govern::testing
