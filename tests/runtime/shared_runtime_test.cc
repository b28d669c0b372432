#include "runtime/shared_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime/runtime_testing.h"

namespace quor::runtime::testing {
namespace {

TEST(SharedRuntime, AnExceptionInAHolderDoesNotPoisonTheLock) {
  SharedRuntime shared(
      Runtime::open_in_memory(default_policy(), RuntimeConfig::default_config()).value());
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
  const auto receipts = shared.with([](Runtime& rt) { return records_of(rt.list_receipts()); });
  ASSERT_EQ(receipts.size(), 40u);
  std::set<std::string> previous;
  for (const auto& r : receipts) {
    previous.insert(r.previous_receipt_digest.value_or("<first>"));
  }
  EXPECT_EQ(previous.size(), 40u);
}

TEST(SharedRuntime, GroupCommitKeepsEveryDecisionAndIsolatesAFailedOne) {
  store::testing::TestDatabase db(BackendKind::kSqlite);
  auto store = db.open();
  ASSERT_TRUE(store.has_value());
  Policy policy = default_policy();
  policy.rules.erase("deploy");  // deploy attempts fail with MissingRule
  SharedRuntime shared(
      Runtime(std::move(policy), RuntimeConfig::default_config(), std::move(*store)));
  ASSERT_TRUE(shared.start().has_value());

  // Attempt 5 of each thread fails with an error; attempt 7 throws after its evaluation, inside
  // a scope of its own, which must undo that evaluation and reach only its own caller.
  std::atomic<int> failures = 0;
  std::atomic<int> thrown = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        const std::string id = "g" + std::to_string(t) + "-" + std::to_string(i);
        const auto action =
            i == 5 ? records::ActionClass::kDeploy : records::ActionClass::kReadFiles;
        try {
          auto [decision, commit_error] = shared.with_group_commit([&](Runtime& rt) {
            return rt.transaction([&] {
              auto d = rt.evaluate_attempt(make_envelope(id, action, path_payload("a.py")));
              if (i == 7) throw std::runtime_error("piece failed");
              return d;
            });
          });
          EXPECT_FALSE(commit_error.has_value());
          if (!decision) ++failures;
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "piece failed");
          ++thrown;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 8);
  EXPECT_EQ(thrown.load(), 8);

  // Every successful decision is committed: a second connection sees all of them.
  EXPECT_EQ(db.raw_query("SELECT attempt_id FROM decisions").size(), 64u);
  EXPECT_TRUE(db.raw_query("SELECT attempt_id FROM escrow WHERE attempt_id LIKE '%-5'").empty());
  EXPECT_TRUE(db.raw_query("SELECT attempt_id FROM decisions WHERE attempt_id LIKE '%-7'").empty());
  const auto receipts = shared.with([](Runtime& rt) { return records_of(rt.list_receipts()); });
  ASSERT_EQ(receipts.size(), 64u);
  std::set<std::string> previous;
  for (const auto& r : receipts) previous.insert(r.previous_receipt_digest.value_or("<first>"));
  EXPECT_EQ(previous.size(), 64u) << "the chain stays linear across groups";
  std::set<std::string> stored;
  for (const auto& r : receipts) stored.insert(r.receipt_digest);
  for (const auto& p : previous) {
    EXPECT_TRUE(p == "<first>" || stored.contains(p)) << "a link to a receipt that was rolled back";
  }

  // Once the committer is stopped, group work runs on its caller's thread and still commits.
  shared.stop();
  auto [late, late_error] = shared.with_group_commit([](Runtime& rt) {
    return rt.evaluate_attempt(
        make_envelope("late", records::ActionClass::kReadFiles, path_payload("a.py")));
  });
  EXPECT_TRUE(late.has_value());
  EXPECT_FALSE(late_error.has_value());
  EXPECT_EQ(db.raw_query("SELECT attempt_id FROM decisions WHERE attempt_id = 'late'").size(), 1u);
}

}  // namespace
}  // namespace quor::runtime::testing
