// The record tables in arrival order, on both stores: the lists follow the writes (an upsert
// moves a row to the end) whatever VACUUM does to the rows' places, rows written without a
// number by an earlier release come after the others once the store opens again, and the
// newest rows and (SQLite) the question "is any row to fill" are answered from indexes.

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "store/schema.h"
#include "store/store.h"
#include "store_testing.h"

namespace quor::store {
namespace {

using testing::BackendKind;
using testing::TestDatabase;

class ArrivalOrderTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  void SetUp() override {
    if (GetParam() == BackendKind::kPostgres) {
      testing::require_postgres();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    db_.emplace(GetParam());
    reopen();
  }
  void reopen() {
    store_.reset();
    auto store = db_->open();
    ASSERT_TRUE(store.has_value()) << store.error();
    store_.emplace(std::move(*store));
  }
  bool lite() const { return GetParam() == BackendKind::kSqlite; }

  // The keys of a table's rows in list order.
  std::vector<std::string> decision_ids() {
    const auto rows = store_->list_decisions();
    std::vector<std::string> ids;
    for (const auto& d : rows.value().records) ids.push_back(d.attempt_id);
    return ids;
  }
  std::vector<std::string> escrow_ids() {
    const auto rows = store_->list_escrow();
    std::vector<std::string> ids;
    for (const auto& e : rows.value()) ids.push_back(e.attempt_id);
    return ids;
  }
  std::vector<std::string> receipt_ids() {
    const auto rows = store_->list_receipts();
    std::vector<std::string> ids;
    for (const auto& r : rows.value().records) ids.push_back(r.receipt_digest);
    return ids;
  }
  std::vector<std::string> transition_ids() {
    const auto rows = store_->list_transitions();
    std::vector<std::string> ids;
    for (const auto& t : rows.value().records) ids.push_back(t.transition_id);
    return ids;
  }

  void put_attempt(const std::string& id) {
    ASSERT_TRUE(store_->put_envelope(testing::sample_envelope(id)).has_value());
    ASSERT_TRUE(store_->put_decision(testing::sample_decision(id)).has_value());
    ASSERT_TRUE(store_->put_escrow(testing::sample_escrow(id)).has_value());
    ASSERT_TRUE(store_->put_receipt(testing::sample_chain(id, "sha256:" + id)).has_value());
    ASSERT_TRUE(store_->put_transition(testing::sample_transition("tr-" + id)).has_value());
  }

  std::optional<TestDatabase> db_;
  std::optional<Store> store_;
};

using Ids = std::vector<std::string>;

TEST_P(ArrivalOrderTest, ListsFollowTheWritesAndAnUpsertMovesARowToTheEnd) {
  for (const std::string id : {"a-1", "a-2", "a-3"}) put_attempt(id);
  ASSERT_FALSE(HasFatalFailure());
  put_attempt("a-1");  // written again: now the newest row of every table
  ASSERT_FALSE(HasFatalFailure());
  // Space freed early in the tables, then reused by the engine.
  ASSERT_TRUE(store_->delete_escrow("a-2").has_value());
  db_->vacuum();
  put_attempt("a-4");
  ASSERT_FALSE(HasFatalFailure());

  EXPECT_EQ(decision_ids(), (Ids{"a-2", "a-3", "a-1", "a-4"}));
  EXPECT_EQ(escrow_ids(), (Ids{"a-3", "a-1", "a-4"}));
  EXPECT_EQ(receipt_ids(), (Ids{"sha256:a-2", "sha256:a-3", "sha256:a-1", "sha256:a-4"}));
  EXPECT_EQ(transition_ids(), (Ids{"tr-a-2", "tr-a-3", "tr-a-1", "tr-a-4"}));
  // Opened again, nothing moves.
  reopen();
  EXPECT_EQ(decision_ids(), (Ids{"a-2", "a-3", "a-1", "a-4"}));
  EXPECT_EQ(escrow_ids(), (Ids{"a-3", "a-1", "a-4"}));
}

TEST_P(ArrivalOrderTest, RowsAnEarlierReleaseWroteWithoutANumberComeAfterTheOthers) {
  for (const std::string id : {"a-1", "a-2", "a-3"}) put_attempt(id);
  ASSERT_FALSE(HasFatalFailure());
  // As a release without the arrival order writes: a new row, then a row written again, with
  // none of the view's columns.
  const auto write_plain = [&](const std::string& id) {
    std::string decision;
    testing::sample_decision(id).write_json(decision);
    std::string transition;
    testing::sample_transition("tr-" + id).write_json(transition);
    db_->raw_execute(lite() ? "INSERT OR REPLACE INTO decisions(attempt_id, json) VALUES ('" + id +
                                  "', '" + decision + "')"
                            : "INSERT INTO decisions(attempt_id, json) VALUES ('" + id + "', '" +
                                  decision +
                                  "') ON CONFLICT(attempt_id) DO UPDATE SET json = excluded.json");
    db_->raw_execute(lite()
                         ? "INSERT OR REPLACE INTO transitions(transition_id, json) VALUES "
                           "('tr-" +
                               id + "', '" + transition + "')"
                         : "INSERT INTO transitions(transition_id, json) VALUES ('tr-" + id +
                               "', '" + transition +
                               "') ON CONFLICT(transition_id) DO UPDATE SET json = excluded.json");
  };
  write_plain("a-9");
  write_plain("a-1");
  reopen();
  // SQLite's replace moves the row; PostgreSQL's update of an earlier release keeps its place.
  EXPECT_EQ(decision_ids(),
            lite() ? (Ids{"a-2", "a-3", "a-9", "a-1"}) : (Ids{"a-1", "a-2", "a-3", "a-9"}));
  EXPECT_EQ(transition_ids(), lite() ? (Ids{"tr-a-2", "tr-a-3", "tr-a-9", "tr-a-1"})
                                     : (Ids{"tr-a-1", "tr-a-2", "tr-a-3", "tr-a-9"}));
  // Filled and numbered: nothing is left to fill, and later writes come after.
  EXPECT_EQ(db_->raw_query(view_fill_sql(store_->dialect(), Table::kDecisions).count), Ids{"0"});
  put_attempt("a-2");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(decision_ids().back(), "a-2");
}

// Each row's number is above every other of its table, also when a second store on the same
// database wrote in between, or a rollback brought back a row numbered above the rows that
// were left when the number was taken.
TEST_P(ArrivalOrderTest, NumbersStayDistinctAndRisingAcrossStoresAndRollbacks) {
  auto other = db_->open();
  ASSERT_TRUE(other.has_value()) << other.error();
  // Each attempt's rows written by store_ (a-) or by the other store (b-), outside a
  // transaction or inside one.
  const auto put = [&](const std::string& id, bool in_transaction) {
    if (id.starts_with("b-")) std::swap(*store_, *other);
    std::optional<Store::Transaction> scope;
    if (in_transaction) {
      auto begun = store_->begin_transaction();
      ASSERT_TRUE(begun.has_value()) << begun.error();
      scope.emplace(std::move(*begun));
    }
    put_attempt(id);
    if (scope) {
      ASSERT_TRUE(scope->commit().has_value());
    }
    if (id.starts_with("b-")) std::swap(*store_, *other);
  };
  put("a-1", false);
  put("b-1", false);
  put("a-2", true);
  put("b-2", true);
  {
    // The newest held attempt deleted, then numbers taken, then all of it undone.
    auto scope = store_->begin_transaction();
    ASSERT_TRUE(scope.has_value()) << scope.error();
    ASSERT_TRUE(store_->delete_escrow("b-2").has_value());
    ASSERT_TRUE(store_->put_decision(testing::sample_decision("a-9")).has_value());
    scope->rollback();
  }
  put("a-3", false);
  put("b-3", false);
  put("a-4", true);
  ASSERT_FALSE(HasFatalFailure());

  const Ids order = {"a-1", "b-1", "a-2", "b-2", "a-3", "b-3", "a-4"};
  EXPECT_EQ(decision_ids(), order);
  EXPECT_EQ(escrow_ids(), order);
  for (const Table table :
       {Table::kDecisions, Table::kReceipts, Table::kEscrow, Table::kTransitions}) {
    const std::string name(table_name(table));
    EXPECT_EQ(db_->raw_query("SELECT COUNT(DISTINCT seq) = COUNT(*) FROM " + name),
              Ids{lite() ? "1" : "t"})
        << name;
  }
}

// The statements a dashboard poll and every open run, against tables of 100,000 rows (the
// engine plans for what the table holds): no sequential scan of a table and no sort, but an
// index read from its end.
TEST_P(ArrivalOrderTest, TheNewestRowsAndTheRowsToFillAreReadThroughIndexes) {
  constexpr int kRows = 100000;
  const std::string rows =
      lite() ? "WITH RECURSIVE g(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM g WHERE n < " +
                   std::to_string(kRows) + ") "
             : "";
  const std::string from_rows =
      lite() ? " FROM g" : " FROM generate_series(1, " + std::to_string(kRows) + ") AS g(n)";
  const std::string text = lite() ? "'a' || n" : "'a' || n::text";
  db_->raw_execute(rows +
                   "INSERT INTO decisions(attempt_id, json, project_key, skill_id, action_class, "
                   "data_surfaces, received_ns, status, decision_skill, seq) SELECT " +
                   text +
                   ", '{}', 'project-' || (n % 60), 's', 'docs_write', 0, n, 'ALLOW', 's', n" +
                   from_rows);
  db_->raw_execute(rows +
                   "INSERT INTO receipts(digest, attempt_id, json, received_ns, executed, seq) "
                   "SELECT " +
                   text + ", " + text + ", '{}', n, 0, n" + from_rows);
  db_->raw_execute(rows +
                   "INSERT INTO escrow(attempt_id, json, project_key, received_ns, "
                   "awaiting_github, seq) SELECT " +
                   text + ", '{}', 'project-' || (n % 60), n, 0, n" + from_rows);
  if (!lite()) db_->raw_execute("ANALYZE decisions, receipts, escrow");

  struct Case {
    std::string what;
    std::string sql;
    std::vector<std::string> params;
    std::string index;  // the one it reads
  };
  const Dialect dialect = store_->dialect();
  std::vector<Case> cases = {
      {"newest decisions",
       view_query_sql(dialect, ViewQuery::kWindowNewestDecisions),
       {"0", "200"},
       "decisions_newest"},
      {"newest receipts",
       view_query_sql(dialect, ViewQuery::kWindowNewestReceipts),
       {"0", "200"},
       "receipts_arrival"},
      {"newest held",
       view_query_sql(dialect, ViewQuery::kWindowNewestEscrow),
       {"0", "200"},
       "escrow_arrival"},
      {"a room's newest decisions",
       view_query_sql(dialect, ViewQuery::kProjectNewestDecisions),
       {"project-7", "0", "200"},
       "decisions_project_arrival"},
      {"a room's newest held",
       view_query_sql(dialect, ViewQuery::kProjectNewestEscrow),
       {"project-7", "0", "200"},
       "escrow_project_arrival"},
  };
  if (lite()) {
    // PostgreSQL asks this of the tables at open: it keeps no index of the rows to fill.
    cases.push_back({"decisions to fill",
                     view_fill_sql(dialect, Table::kDecisions).any,
                     {},
                     "decisions_unfilled"});
    cases.push_back({"receipts to fill",
                     view_fill_sql(dialect, Table::kReceipts).any,
                     {},
                     "receipts_unfilled"});
    cases.push_back(
        {"held to fill", view_fill_sql(dialect, Table::kEscrow).any, {}, "escrow_unfilled"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<std::string> plan = db_->raw_plan(c.sql, c.params);
    ASSERT_FALSE(plan.empty());
    std::string text;
    for (const std::string& line : plan) text += line + "\n";
    EXPECT_NE(text.find(c.index), std::string::npos) << text;
    for (const std::string_view unwanted : {"Seq Scan", "Sort", "TEMP B-TREE"}) {
      EXPECT_EQ(text.find(unwanted), std::string::npos) << text;
    }
    for (const std::string& line : plan) {
      // SQLite: "SCAN t" alone reads the whole table; "SCAN t USING INDEX i" an index.
      if (line.starts_with("SCAN ")) {
        EXPECT_NE(line.find(" USING "), std::string::npos) << text;
      }
    }
  }
}

// A store an earlier release wrote keeps that release's indexes of the view: each would cost
// every decision a write. Opened again, they are gone and the current ones serve the view.
TEST_P(ArrivalOrderTest, IndexesOfEarlierReleasesAreDroppedAtOpen) {
  const std::vector<std::pair<std::string, std::string>> earlier = {
      {"decisions_view", "decisions (project_key, received_ns, skill_id)"},
      {"decisions_project_figures",
       "decisions (project_key, received_ns, decision_skill, action_class, data_surfaces, status, "
       "advisory)"},
      {"decisions_project_newest", "decisions (project_key, seq, received_ns)"},
      {"receipts_figures", "receipts (received_ns, approved_ns, executed, attempt_id)"},
      {"receipts_newest", "receipts (seq, received_ns)"},
      {"escrow_view", "escrow (project_key, received_ns)"},
      {"escrow_figures", "escrow (received_ns, project_key, awaiting_github)"},
      {"escrow_newest", "escrow (seq, received_ns)"},
      {"escrow_project_newest", "escrow (project_key, seq, received_ns)"},
  };
  for (const auto& [name, on] : earlier) db_->raw_execute("CREATE INDEX " + name + " ON " + on);
  put_attempt("a-1");
  ASSERT_FALSE(HasFatalFailure());
  reopen();
  const std::vector<std::string> indexes = db_->raw_query(
      lite() ? "SELECT name FROM sqlite_schema WHERE type = 'index'"
             : "SELECT indexname::text FROM pg_indexes WHERE schemaname = current_schema()");
  for (const auto& [name, on] : earlier) {
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), name), 0) << name;
  }
  for (const std::string current :
       {"decisions_figures", "decisions_newest", "decisions_project_arrival", "receipts_attempt",
        "receipts_arrival", "escrow_arrival", "escrow_project_arrival", "transitions_newest"}) {
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), current), 1) << current;
  }
  // The rows to fill: SQLite keeps their indexes; PostgreSQL drops them once it has filled, as
  // every insert would pay for them.
  for (const std::string unfilled :
       {"decisions_unfilled", "receipts_unfilled", "escrow_unfilled", "transitions_unfilled"}) {
    EXPECT_EQ(std::count(indexes.begin(), indexes.end(), unfilled), lite() ? 1 : 0) << unfilled;
  }
  EXPECT_EQ(decision_ids(), Ids{"a-1"});
}

INSTANTIATE_TEST_SUITE_P(Backends, ArrivalOrderTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace quor::store
