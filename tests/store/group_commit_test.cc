// The group transaction on both backends: what its commit owes, and that a failed commit leaves
// no transaction open. (Pieces undone and run again are shown through the group committer, in
// tests/runtime/shared_runtime_test.cc.)

#include "store/group_commit.h"

#include <gtest/gtest.h>

#include "store/log_vfs.h"
#include "store_testing.h"

namespace quor::store {
namespace {

using testing::BackendKind;
using testing::TestDatabase;
using Commit = GroupTransaction::Commit;

class GroupCommitTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == BackendKind::kPostgres) {
      testing::require_postgres();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    db_.emplace(GetParam());
    auto store = db_->open();
    ASSERT_TRUE(store.has_value()) << store.error();
    store_.emplace(std::move(*store));
  }

  std::optional<TestDatabase> db_;
  std::optional<Store> store_;
};

TEST_P(GroupCommitTest, ACommittedGroupIsDurableOrOwesTheLogsSync) {
  auto group = GroupTransaction::begin(*store_);
  ASSERT_TRUE(group.has_value()) << group.error();
  for (const char* key : {"a", "b"}) {
    auto piece = (*group)->begin_piece();
    ASSERT_TRUE(piece.has_value()) << piece.error();
    ASSERT_TRUE(store_->set_meta(key, "v").has_value());
    auto ticket = (*group)->end_piece(*piece);
    ASSERT_TRUE(ticket.has_value()) << ticket.error();
  }
  auto committed = (*group)->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error();
  if (GetParam() == BackendKind::kSqlite) {
    // A file with a write-ahead log: the commit is visible, its sync is the caller's.
    EXPECT_EQ(*committed, Commit::kSyncOwed);
    ASSERT_NE((*group)->log_sync(), nullptr);
    EXPECT_TRUE((*group)->log_sync()->sync().has_value());
  } else {
    EXPECT_EQ(*committed, Commit::kDurable);
    EXPECT_EQ((*group)->log_sync(), nullptr);
  }
  EXPECT_EQ(db_->raw_query("SELECT k FROM meta WHERE k IN ('a', 'b') ORDER BY k"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(GroupCommitMemoryTest, AMemoryDatabaseCommitsDurablyWithNoSyncOwed) {
  auto store = Store::open_in_memory(StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  auto group = GroupTransaction::begin(*store);
  ASSERT_TRUE(group.has_value()) << group.error();
  ASSERT_TRUE(store->set_meta("a", "v").has_value());
  auto committed = (*group)->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(*committed, Commit::kDurable);
  EXPECT_EQ((*group)->log_sync(), nullptr);
}

// A commit refused (here: the store's writes were stopped meanwhile) undoes the group and ends
// its transaction: a read snapshot, which cannot begin inside one, begins.
TEST_P(GroupCommitTest, AFailedCommitLeavesNoTransactionOpen) {
  auto group = GroupTransaction::begin(*store_);
  ASSERT_TRUE(group.has_value()) << group.error();
  ASSERT_TRUE(store_->set_meta("gone", "v").has_value());
  store_->write_stop()->stop(Error(ErrorCode::kIo, "stopped by test"));
  auto committed = (*group)->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message, "stopped by test");
  EXPECT_FALSE((*group)->lost().has_value());
  auto snapshot = store_->begin_read_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  auto gone = store_->get_meta("gone");
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupCommitTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace quor::store
