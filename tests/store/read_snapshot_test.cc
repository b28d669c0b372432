// Read snapshots and in-place row visits, on both backends: a second connection's reads see
// one moment of the database however long they take, and end without holding the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/store.h"
#include "store_testing.h"

namespace quor::store {
namespace {

using testing::BackendKind;
using testing::TestDatabase;

class ReadSnapshotTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == BackendKind::kPostgres) {
      testing::require_postgres();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    db_.emplace(GetParam());
    auto writer = db_->open();
    ASSERT_TRUE(writer.has_value()) << writer.error();
    writer_.emplace(std::move(*writer));
    auto reader = db_->open();
    ASSERT_TRUE(reader.has_value()) << reader.error();
    reader_.emplace(std::move(*reader));
  }

  // The keys of `table` as the reader visits them, in visiting order.
  std::vector<std::string> visited_keys(Table table) {
    std::vector<std::string> keys;
    auto visited = reader_->visit_keyed_json(
        table, [&](std::string_view key, std::string_view) { keys.emplace_back(key); });
    EXPECT_TRUE(visited.has_value()) << visited.error();
    return keys;
  }

  std::optional<TestDatabase> db_;
  std::optional<Store> writer_;
  std::optional<Store> reader_;
};

TEST_P(ReadSnapshotTest, ReadsInsideASnapshotSeeTheMomentItBeganAcrossTables) {
  ASSERT_TRUE(writer_->put_json(Table::kDecisions, "a1", "{\"n\":1}").has_value());
  ASSERT_TRUE(writer_->set_meta("k", "before").has_value());

  auto snapshot = reader_->begin_read_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  // Written after the snapshot began, by another connection, in two tables.
  ASSERT_TRUE(writer_->put_json(Table::kDecisions, "a2", "{\"n\":2}").has_value());
  ASSERT_TRUE(writer_->put_json(Table::kDecisions, "a1", "{\"n\":3}").has_value());
  ASSERT_TRUE(writer_->set_meta("k", "after").has_value());

  EXPECT_EQ(visited_keys(Table::kDecisions), std::vector<std::string>{"a1"});
  EXPECT_EQ(reader_->get_json(Table::kDecisions, "a1").value(), "{\"n\":1}");
  EXPECT_EQ(reader_->get_meta("k").value(), "before");
  ASSERT_TRUE(snapshot->commit().has_value());

  // After it ends, the reader sees the present.
  auto keys = visited_keys(Table::kDecisions);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(reader_->get_meta("k").value(), "after");
}

TEST_P(ReadSnapshotTest, ASnapshotDoesNotBeginInsideATransactionAndEndsWhenDropped) {
  {
    auto open = reader_->begin_transaction();
    ASSERT_TRUE(open.has_value()) << open.error();
    auto refused = reader_->begin_read_snapshot();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "a read snapshot cannot begin inside a transaction");
  }
  {
    auto dropped = reader_->begin_read_snapshot();
    ASSERT_TRUE(dropped.has_value()) << dropped.error();
    EXPECT_EQ(reader_->get_meta("k").value(), std::nullopt);
  }
  // The dropped snapshot ended: a write elsewhere is seen at once, and a new one can begin.
  ASSERT_TRUE(writer_->set_meta("k", "v").has_value());
  EXPECT_EQ(reader_->get_meta("k").value(), "v");
  auto again = reader_->begin_read_snapshot();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(again->commit().has_value());
}

TEST_P(ReadSnapshotTest, AVisitHandsOverEveryRowWithTheKeysOfTheListsAndFailsOnlyForTheTable) {
  ASSERT_TRUE(writer_->put_json(Table::kReceipts, "sha256:1", "{}").has_value());
  ASSERT_TRUE(writer_->put_lane(testing::sample_lane("repo:acme/app", "docs_write")).has_value());
  std::vector<std::pair<std::string, std::string>> rows;
  ASSERT_TRUE(reader_
                  ->visit_keyed_json(Table::kReceipts,
                                     [&](std::string_view key, std::string_view json) {
                                       rows.emplace_back(key, json);
                                     })
                  .has_value());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{{"sha256:1", "{}"}}));
  EXPECT_EQ(visited_keys(Table::kLanes), std::vector<std::string>{"repo:acme/app/docs_write"});
  EXPECT_EQ(reader_->list_keyed_json(Table::kLanes).value().front().second,
            testing::text_of(testing::sample_lane("repo:acme/app", "docs_write")));

  db_->raw_execute("DROP TABLE transitions");
  auto failed = reader_->visit_keyed_json(Table::kTransitions, [](auto, auto) {});
  EXPECT_FALSE(failed.has_value());
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadSnapshotTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace quor::store
