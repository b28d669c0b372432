// Read snapshots and in-place row visits, on both backends: a second connection's reads see
// one moment of the database however long they take, and end without holding the log.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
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

TEST_P(ReadSnapshotTest, APrefixVisitGivesExactlyTheKeysThatBeginWithThePrefix) {
  for (const char* key : {"explanation:a", "explanation:", "explanation:\xc3\xa9", "explanation",
                          "explanation;a", "explanatioo:a", "explanation:z\x7f", "mode:a"}) {
    ASSERT_TRUE(writer_->set_meta(key, std::string("v-") + key).has_value());
  }
  std::vector<std::pair<std::string, std::string>> rows;
  ASSERT_TRUE(reader_
                  ->visit_meta_prefixed("explanation:",
                                        [&](std::string_view key, std::string_view value) {
                                          rows.emplace_back(key, value);
                                        })
                  .has_value());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, (std::vector<std::pair<std::string, std::string>>{
                      {"explanation:", "v-explanation:"},
                      {"explanation:a", "v-explanation:a"},
                      {"explanation:z\x7f", "v-explanation:z\x7f"},
                      {"explanation:\xc3\xa9", "v-explanation:\xc3\xa9"}}));
  EXPECT_FALSE(reader_->visit_meta_prefixed("", [](auto, auto) {}).has_value());
}

// A snapshot begun once the log is copied whole reads the database file alone: the writer
// restarts the log while it is open, so back-to-back views do not make the log grow.
TEST(ReadSnapshotLog, ASnapshotBegunOnACopiedLogLetsTheWriterRestartTheLog) {
  TestDatabase db(BackendKind::kSqlite);
  auto writer = db.open();
  ASSERT_TRUE(writer.has_value()) << writer.error();
  // The reader's connection as the state view opens it: it reads only, yet copies the log.
  auto reader = writer->open_reader();
  ASSERT_TRUE(reader.has_value()) << reader.error();
  const std::string log = db.location() + "-wal";
  // One commit of some thirty pages: fewer than the writer's background checkpointer waits for
  // (unless the open's own writes bring it close), so mostly only the reader's checkpoint copies
  // them.
  const auto write_pages = [&](int pages, const std::string& tag) {
    auto scope = writer->begin_transaction();
    ASSERT_TRUE(scope.has_value()) << scope.error();
    for (int i = 0; i < pages; ++i) {
      ASSERT_TRUE(writer->set_meta(tag + std::to_string(i), std::string(3000, 'x')).has_value());
    }
    ASSERT_TRUE(scope->commit().has_value());
  };
  const auto log_bytes = [&] { return std::filesystem::file_size(log); };

  // Begins a snapshot, writes two pages under it and ends it: whether the log grew meanwhile.
  const auto grows_under_snapshot = [&]() -> std::optional<bool> {
    const auto before = log_bytes();
    auto snapshot = reader->begin_read_snapshot();
    EXPECT_TRUE(snapshot.has_value()) << snapshot.error();
    if (!snapshot) return std::nullopt;
    write_pages(2, "c");
    const bool grew = log_bytes() > before;
    EXPECT_TRUE(snapshot->commit().has_value());
    return grew;
  };

  {
    SCOPED_TRACE("log not copied");
    // The writer's background checkpointer runs each time the log has grown by its step, counted
    // from the open's own writes, and may copy the pages between the commit and the snapshot:
    // the log then restarts as below, and is written again inside the file's size until it
    // passes it. A snapshot begun on pages not yet copied keeps the log from restarting, so it
    // grows; a few tries find such a snapshot.
    bool grew = false;
    for (int attempt = 0; attempt < 8 && !grew; ++attempt) {
      write_pages(30, "a" + std::to_string(attempt) + "-");
      ASSERT_FALSE(HasFatalFailure());
      const auto outcome = grows_under_snapshot();
      ASSERT_TRUE(outcome.has_value());
      grew = *outcome;
    }
    EXPECT_TRUE(grew);
  }
  {
    SCOPED_TRACE("log copied first");
    write_pages(30, "b");
    ASSERT_FALSE(HasFatalFailure());
    // The writer's own checkpointer may hold the checkpoint at this moment (the reader's then
    // answers busy): try again until one copies the whole log.
    bool copied = false;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(copied = reader->checkpoint_log()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    EXPECT_TRUE(copied);
    // Restarted, the log is written again from its beginning and does not grow.
    EXPECT_EQ(grows_under_snapshot(), std::optional<bool>(false));
  }
}

INSTANTIATE_TEST_SUITE_P(Backends, ReadSnapshotTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace quor::store
