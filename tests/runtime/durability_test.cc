// The durable writer (group commit with the log's commit sync left to the syncer) under
// storage faults: a file without power-safe overwrite, a failed log sync, a full disk.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime_testing.h"
#include "runtime/shared_runtime.h"
#include "support/disk_fault.h"
#include "support/receipt_chain_check.h"
#include "support/sync_fault.h"

namespace quor::runtime::testing {
namespace {

using store::testing::TestDatabase;

constexpr const char* kDiskFull = "database or disk is full";
constexpr const char* kSyncFailed = "write-ahead log sync failed: Input/output error";

// What each decision submitted through the group commit got: nothing for an answered one,
// else its error text.
using Outcomes = std::map<std::string, std::optional<std::string>>;

Outcomes write_decisions(const SharedRuntime& shared, int threads, int count, size_t payload_bytes,
                         const std::string& prefix) {
  std::mutex mutex;
  Outcomes outcomes;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        const std::string id = prefix + std::to_string(t) + "-" + std::to_string(i);
        const std::string content(payload_bytes, static_cast<char>('a' + (t + i) % 26));
        auto [decision, commit_error] = shared.with_group_commit([&](Runtime& rt) {
          return rt.evaluate_attempt(make_envelope(id, records::ActionClass::kReadFiles,
                                                   path_payload("src/" + id + ".py", content)));
        });
        std::optional<std::string> failure;
        if (!decision) failure = decision.error().to_string();
        if (decision && commit_error) failure = commit_error->message;
        std::lock_guard lock(mutex);
        outcomes.emplace(id, std::move(failure));
      }
    });
  }
  for (auto& writer : writers) writer.join();
  return outcomes;
}

std::set<std::string> answered(const Outcomes& outcomes) {
  std::set<std::string> ids;
  for (const auto& [id, failure] : outcomes) {
    if (!failure) ids.insert(id);
  }
  return ids;
}

// The failure texts of `outcomes`, each with how often it came.
std::map<std::string, int> failures(const Outcomes& outcomes) {
  std::map<std::string, int> texts;
  for (const auto& [id, failure] : outcomes) {
    if (failure) ++texts[*failure];
  }
  return texts;
}

SharedRuntime durable_runtime(store::Store store) {
  return SharedRuntime(
      Runtime(default_policy(), RuntimeConfig::default_config(), std::move(store)));
}

// What a restarted gateway finds: the database passes its integrity check, the decisions in
// `decided` are stored, and no others but some of `unknown` (refused when their outcome was not
// known), and their chains verify as one line.
void expect_sound_after_reopen(const TestDatabase& db, const std::set<std::string>& decided,
                               const std::set<std::string>& unknown = {}) {
  EXPECT_EQ(db.raw_query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  auto store = db.open();
  ASSERT_TRUE(store.has_value()) << store.error();
  Runtime rt(default_policy(), RuntimeConfig::default_config(), std::move(*store));
  std::set<std::string> stored;
  for (const auto& decision : records_of(rt.list_decisions())) stored.insert(decision.attempt_id);
  EXPECT_TRUE(std::ranges::includes(stored, decided)) << "an answered decision was lost";
  std::set<std::string> beyond;
  std::ranges::set_difference(stored, decided, std::inserter(beyond, beyond.end()));
  EXPECT_TRUE(std::ranges::includes(unknown, beyond)) << "a refused decision was stored";
  const auto receipts = records_of(rt.list_receipts());
  EXPECT_EQ(receipts.size(), stored.size());
  EXPECT_EQ(
      test_support::receipt_chain_problem(receipts, RuntimeConfig::default_config().hmac_secret),
      std::nullopt);
}

// Without power-safe overwrite the engine pads each commit to a sector boundary after its
// sync; those padding frames are visible to the checkpointer at once, so they must reach the
// file at once too.
TEST(Durability, AFileWithoutPowerSafeOverwriteStaysSound) {
  TestDatabase db(BackendKind::kSqlite);
  Outcomes outcomes;
  {
    auto store =
        store::Store::open("file:" + db.location() + "?psow=0", store::StoreKeys::development());
    ASSERT_TRUE(store.has_value()) << store.error();
    SharedRuntime shared = durable_runtime(std::move(*store));
    ASSERT_TRUE(shared.start().has_value());
    outcomes = write_decisions(shared, 8, 60, 6000, "p");
    shared.stop();
  }
  EXPECT_EQ(answered(outcomes).size(), outcomes.size()) << failures(outcomes).begin()->first;
  expect_sound_after_reopen(db, answered(outcomes));
}

// A failed log sync fails the decisions it covers and holds every write, by the group commit or
// by any other holder of the lock, while syncs keep failing; readiness reports it. Once the disk
// syncs again, the next group writes again what the log got since its last good sync and syncs
// it, and writing goes on without a restart. Every decision answered is stored; one refused
// with the sync's text may be too (its outcome was not known), in one chain.
TEST(Durability, AFailedLogSyncHoldsEveryWriteUntilTheLogIsWrittenAgain) {
  TestDatabase db(BackendKind::kSqlite);
  Outcomes outcomes;
  {
    auto store = db.open();
    ASSERT_TRUE(store.has_value()) << store.error();
    SharedRuntime shared = durable_runtime(std::move(*store));
    ASSERT_TRUE(shared.start().has_value());
    outcomes = write_decisions(shared, 4, 5, 100, "ok");
    ASSERT_EQ(answered(outcomes).size(), 20u);

    test_support::fail_log_syncs(EIO);
    const Outcomes failing = write_decisions(shared, 4, 5, 100, "bad");
    EXPECT_TRUE(answered(failing).empty());
    EXPECT_EQ(failures(failing), (std::map<std::string, int>{{kSyncFailed, 20}}));
    const size_t stored = db.raw_query("SELECT attempt_id FROM decisions").size();
    {
      auto rt = shared.lock();
      ASSERT_TRUE(rt.durability_failure().has_value());
      EXPECT_EQ(rt.durability_failure()->message, kSyncFailed);
      auto mode = rt->set_mode("acme/app", records::GatewayMode::kEnforce, "ops");
      ASSERT_FALSE(mode.has_value());
      EXPECT_EQ(mode.error().to_string(), kSyncFailed);
      auto health = rt->health();
      ASSERT_FALSE(health.has_value());
      EXPECT_EQ(health.error().to_string(), kSyncFailed);
      auto meta = rt->store().set_meta("k", "v");
      ASSERT_FALSE(meta.has_value());
      EXPECT_EQ(meta.error().message, kSyncFailed);
    }
    EXPECT_EQ(db.raw_query("SELECT attempt_id FROM decisions").size(), stored);
    EXPECT_TRUE(db.raw_query("SELECT v FROM meta WHERE k = 'mode:acme/app' OR k = 'k'").empty());

    test_support::fail_log_syncs(0);  // the disk is well again
    const Outcomes later = write_decisions(shared, 2, 3, 100, "late");
    EXPECT_EQ(answered(later).size(), later.size()) << failures(later).begin()->first;
    {
      auto rt = shared.lock();
      EXPECT_FALSE(rt.durability_failure().has_value());
      EXPECT_TRUE(rt->health().has_value());
      EXPECT_TRUE(rt->store().set_meta("k", "v").has_value());
    }
    outcomes.insert(failing.begin(), failing.end());
    outcomes.insert(later.begin(), later.end());
    shared.stop();
  }
  std::set<std::string> refused;
  for (const auto& [id, failure] : outcomes) {
    if (failure) refused.insert(id);
  }
  expect_sound_after_reopen(db, answered(outcomes), refused);
}

// A full disk fails the groups that meet it with the engine's own text and nothing else; once
// there is space again the next groups commit, without a restart.
TEST(Durability, AFullDiskFailsItsGroupsAndWritingResumesWithSpace) {
  test_support::DiskFault::install();
  TestDatabase db(BackendKind::kSqlite);
  Outcomes outcomes;
  {
    auto store = db.open();
    ASSERT_TRUE(store.has_value()) << store.error();
    SharedRuntime shared = durable_runtime(std::move(*store));
    ASSERT_TRUE(shared.start().has_value());
    outcomes = write_decisions(shared, 4, 3, 1000, "before");
    const long refused = test_support::DiskFault::refused();

    // Payloads large enough that a group spills pages to the log before its commit.
    test_support::DiskFault::fail_writes(std::filesystem::path(db.location()).parent_path(),
                                         ENOSPC);
    const Outcomes full = write_decisions(shared, 8, 3, 400 * 1024, "full");
    test_support::DiskFault::heal();
    EXPECT_GT(test_support::DiskFault::refused(), refused);
    EXPECT_EQ(failures(full), (std::map<std::string, int>{{kDiskFull, 24}}));

    const Outcomes later = write_decisions(shared, 8, 3, 400 * 1024, "later");
    EXPECT_EQ(answered(later).size(), later.size()) << failures(later).begin()->first;
    outcomes.insert(full.begin(), full.end());
    outcomes.insert(later.begin(), later.end());
    shared.stop();
  }
  expect_sound_after_reopen(db, answered(outcomes));
}

}  // namespace
}  // namespace quor::runtime::testing
