// The Store on both backends: one suite, run on SQLite and on PostgreSQL, with the same
// expectations (row order never assumed).

#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "store/group_commit.h"
#include "store/log_vfs.h"
#include "store/meta_and_lane.h"
#include "store/meta_keys.h"
#include "store/payload_crypto.h"
#include "store/postgres_backend.h"
#include "store/schema.h"
#include "store_testing.h"

namespace quor::store {
namespace {

using testing::BackendKind;
using testing::sorted_texts;
using testing::TestDatabase;
using testing::text_of;

// Fixture for the suite, parameterized by backend. Each test gets a fresh database in db_ and a
// Store opened on it in store_. Tests reach the rows both through the Store API and through raw
// SQL on db_.
class StoreTest : public ::testing::TestWithParam<BackendKind> {
 protected:
  // For PostgreSQL, require_postgres may skip or fail the test. The early return then leaves db_
  // and store_ empty, and the test body never runs on them.
  void SetUp() override {
    if (GetParam() == BackendKind::kPostgres) {
      testing::require_postgres();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    // The database is created first and the store opened on it. Tests that reopen call db_->open()
    // again, which gives a second Store on the same data.
    db_.emplace(GetParam());
    auto store = db_->open();
    ASSERT_TRUE(store.has_value()) << store.error();
    store_.emplace(std::move(*store));
  }

  // Lists the tables of the current database. Each backend needs its own catalog query. The names
  // are sorted because the backends return rows in no fixed order.
  std::vector<std::string> tables() const {
    const std::string sql =
        GetParam() == BackendKind::kSqlite
            ? "SELECT name FROM sqlite_master WHERE type = 'table'"
            : "SELECT table_name FROM information_schema.tables WHERE table_schema = "
              "current_schema()";
    auto names = db_->raw_query(sql);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Holds the test database. It stays empty when SetUp returns early for a skipped PostgreSQL run.
  std::optional<TestDatabase> db_;
  // Emplaced only after open succeeds. The ping test moves out of it to check that a moved-from
  // Store is closed.
  std::optional<Store> store_;
};

// A meta value is written before the reopen. Reading it back shows that the second open kept the
// data rather than recreating the tables.
TEST_P(StoreTest, OpenCreatesTheTablesAndOneMigrationRowAndReopenChangesNothing) {
  // The ten tables and the index of held watch paths beside the escrow.
  const std::vector<std::string> expected = {
      "credentials", "decisions", "envelopes", "escrow",   "escrow_watch_paths",
      "lanes",       "meta",      "projects",  "receipts", "schema_migrations",
      "transitions"};
  // The expected list is in alphabetical order because tables() sorts its result.
  EXPECT_EQ(tables(), expected);
  ASSERT_TRUE(store_->set_meta("k", "v").has_value());
  auto again = db_->open();
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(tables(), expected);
  // A single row holding "1" shows that the second open did not record its migration again.
  EXPECT_EQ(db_->raw_query("SELECT version FROM schema_migrations"), std::vector<std::string>{"1"});
  EXPECT_EQ(again->get_meta("k").value(), "v");
  // A fresh database gets all three one-time markers set to "complete" at open, so no migration
  // work is left for later opens.
  EXPECT_EQ(again->get_meta("payload_encryption_v1").value(), "complete");
  EXPECT_EQ(again->get_meta("escrow_watch_paths_v1").value(), "complete");
  EXPECT_EQ(again->get_meta("state_view_index_v1").value(), "complete");
}

// get_meta returns an optional inside the result: nullopt means the key is absent, not that the
// read failed.
TEST_P(StoreTest, MetaIsAnUpsertAndAMissingKeyIsAbsent) {
  EXPECT_EQ(store_->get_meta("never").value(), std::nullopt);
  ASSERT_TRUE(store_->set_meta("github_login", "octo").has_value());
  ASSERT_TRUE(store_->set_meta("github_login", "cat").has_value());
  EXPECT_EQ(store_->get_meta("github_login").value(), "cat");
  // The raw query shows that the second set replaced the row instead of adding one beside it.
  EXPECT_EQ(db_->raw_query("SELECT v FROM meta WHERE k = 'github_login'"),
            std::vector<std::string>{"cat"});
  // An empty value is stored and read back as "", which is distinct from the nullopt of a missing
  // key.
  ASSERT_TRUE(store_->set_meta("empty", "").has_value());
  EXPECT_EQ(store_->get_meta("empty").value(), "");
}

// Table::kEscrow is used here as a plain key-to-text table. The text written is not JSON, so
// put_json does not parse what it stores.
TEST_P(StoreTest, PutJsonReplacesAndDeleteOfAMissingKeyIsNoError) {
  ASSERT_TRUE(store_->put_json(Table::kEscrow, "a1", "first").has_value());
  ASSERT_TRUE(store_->put_json(Table::kEscrow, "a1", "second").has_value());
  ASSERT_TRUE(store_->put_json(Table::kEscrow, "a2", "other").has_value());
  EXPECT_EQ(store_->get_json(Table::kEscrow, "a1").value(), "second");
  auto all = store_->list_json(Table::kEscrow).value();
  // list_json gives rows in backend order, so the result is sorted before the comparison.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"other", "second"}));
  ASSERT_TRUE(store_->delete_json(Table::kEscrow, "a1").has_value());
  // Deleting the same key twice, and then a key never written, both succeed: delete of a missing
  // row is not an error.
  ASSERT_TRUE(store_->delete_json(Table::kEscrow, "a1").has_value());
  ASSERT_TRUE(store_->delete_json(Table::kEscrow, "never").has_value());
  EXPECT_EQ(store_->get_json(Table::kEscrow, "a1").value(), std::nullopt);
  EXPECT_EQ(store_->list_json(Table::kEscrow).value(), std::vector<std::string>{"other"});
  // lanes has no single key column.
  EXPECT_FALSE(store_->put_json(Table::kLanes, "x", "{}").has_value());
}

// Each typed put is read back through list_json plus parse_rows, or through a typed get. Records
// are compared as canonical text, sorted so row order does not matter.
TEST_P(StoreTest, TypedRecordsReadBackAsWritten) {
  ASSERT_TRUE(store_->put_decision(testing::sample_decision("a1")).has_value());
  ASSERT_TRUE(store_->put_decision(testing::sample_decision("a2")).has_value());
  auto decisions =
      parse_rows<records::GatewayDecision>(store_->list_json(Table::kDecisions).value());
  ASSERT_TRUE(decisions.has_value()) << decisions.error();
  EXPECT_EQ(sorted_texts(*decisions), sorted_texts(std::vector{testing::sample_decision("a1"),
                                                               testing::sample_decision("a2")}));

  const auto transition = testing::sample_transition("tr-1");
  ASSERT_TRUE(store_->put_transition(transition).has_value());
  auto transitions =
      parse_rows<records::AutonomyTransition>(store_->list_json(Table::kTransitions).value());
  ASSERT_TRUE(transitions.has_value()) << transitions.error();
  EXPECT_EQ(sorted_texts(*transitions), sorted_texts(std::vector{transition}));

  const auto project = testing::sample_project("project-1");
  ASSERT_TRUE(store_->put_project(project).has_value());
  auto read_project = store_->get_project("project-1");
  ASSERT_TRUE(read_project.has_value() && read_project->has_value());
  EXPECT_EQ(text_of(**read_project), text_of(project));
  EXPECT_EQ(store_->get_project("project-2").value(), std::nullopt);

  const auto lane = testing::sample_lane("skill-docs", "docs_write");
  ASSERT_TRUE(store_->put_lane(lane).has_value());
  auto changed = lane;
  // Changing clean_approvals and writing again under the same skill and action class shows that
  // put_lane replaces by that pair. The later write with a different action class adds a second
  // row, so the table ends with 2 rows.
  changed.clean_approvals = 4;
  ASSERT_TRUE(store_->put_lane(changed).has_value());
  ASSERT_TRUE(store_->put_lane(testing::sample_lane("skill-docs", "test_write")).has_value());
  auto read_lane = store_->get_lane("skill-docs", "docs_write");
  ASSERT_TRUE(read_lane.has_value() && read_lane->has_value());
  EXPECT_EQ(text_of(**read_lane), text_of(changed));
  EXPECT_EQ(store_->get_lane("skill-docs", "deploy").value(), std::nullopt);
  EXPECT_EQ(store_->list_json(Table::kLanes).value().size(), 2u);
}

// Receipts are keyed by digest. The second write under "sha256:one" replaces the row of attempt a1
// with attempt a2, and "sha256:two" adds a row, so two chains are listed.
TEST_P(StoreTest, AReceiptWrittenAgainUnderItsDigestReplacesAttemptIdAndJson) {
  ASSERT_TRUE(store_->put_receipt(testing::sample_chain("a1", "sha256:one")).has_value());
  const auto replacement = testing::sample_chain("a2", "sha256:one");
  ASSERT_TRUE(store_->put_receipt(replacement).has_value());
  ASSERT_TRUE(store_->put_receipt(testing::sample_chain("a3", "sha256:two")).has_value());
  EXPECT_EQ(db_->raw_query("SELECT attempt_id FROM receipts WHERE digest = 'sha256:one'"),
            std::vector<std::string>{"a2"});
  auto chains = parse_rows<records::ReceiptChain>(store_->list_json(Table::kReceipts).value());
  ASSERT_TRUE(chains.has_value()) << chains.error();
  EXPECT_EQ(sorted_texts(*chains),
            sorted_texts(std::vector{replacement, testing::sample_chain("a3", "sha256:two")}));
}

// put_json stores a decisions row that does not match the record shape. list_json still returns
// both raw texts. parse_rows then fails the whole batch, with a message that locates the parse
// error.
TEST_P(StoreTest, OneUnreadableRowFailsParseRowsButNotListJson) {
  ASSERT_TRUE(store_->put_decision(testing::sample_decision("a1")).has_value());
  ASSERT_TRUE(store_->put_json(Table::kDecisions, "bad", "{\"status\":1}").has_value());
  auto texts = store_->list_json(Table::kDecisions);
  ASSERT_TRUE(texts.has_value());
  EXPECT_EQ(texts->size(), 2u);
  auto decisions = parse_rows<records::GatewayDecision>(*texts);
  ASSERT_FALSE(decisions.has_value());
  EXPECT_NE(decisions.error().message.find(" at line "), std::string::npos) << decisions.error();

  // A projects row that is not JSON makes get_project fail, rather than report the project as
  // absent.
  ASSERT_TRUE(store_->put_json(Table::kProjects, "p", "not json").has_value());
  EXPECT_FALSE(store_->get_project("p").has_value());
}

// A read of one row names a row it cannot read, by its key and table, with the reason (kind
// corrupt); the reads of other rows go on. In a group, where PostgreSQL keeps the rows it read
// ahead, the same.
TEST_P(StoreTest, AReadOfOneRowNamesARowThatDoesNotRead) {
  // Two lanes of one skill and a meta key are set up. Only the deploy lane is corrupted, so the
  // docs_write lane shows that neighbouring rows still read.
  ASSERT_TRUE(store_->put_lane(testing::sample_lane("s1", "deploy")).has_value());
  ASSERT_TRUE(store_->put_lane(testing::sample_lane("s1", "docs_write")).has_value());
  ASSERT_TRUE(store_->set_meta("mode:p", "enforce").has_value());
  // The raw update bypasses the Store so the stored lane JSON becomes a truncated list.
  db_->raw_execute("UPDATE lanes SET json = '[' WHERE action_class = 'deploy'");
  ASSERT_TRUE(store_->put_json(Table::kProjects, "p-bad", R"({"id":)").has_value());
  // On success the lambda returns "<read>", so an unexpected success shows up as a mismatch
  // against the expected message. On failure it also checks that the error code is kCorrupt.
  const auto error_of = [](const auto& result) -> std::string {
    if (result) return "<read>";
    EXPECT_EQ(result.error().code, ErrorCode::kCorrupt) << result.error().message;
    return result.error().message;
  };
  const std::string lane =
      "unreadable row s1/deploy in `lanes`: EOF while parsing a list at line 1 column 1";
  EXPECT_EQ(error_of(store_->get_lane("s1", "deploy")), lane);
  // The combined meta-and-lane read reports the same lane error as get_lane does.
  EXPECT_EQ(error_of(store_->get_meta_many_and_lane({"mode:p"}, "s1", "deploy")), lane);
  // The message gives the key, the table and the parser's position: column 6 is where the text
  // `{"id":` ends.
  EXPECT_EQ(error_of(store_->get_project("p-bad")),
            "unreadable row p-bad in `projects`: EOF while parsing a value at line 1 column 6");
  EXPECT_TRUE(store_->get_lane("s1", "docs_write").has_value());
  EXPECT_TRUE(store_->get_meta_many_and_lane({"mode:p"}, "s1", "docs_write").has_value());
  {
    // Inside a group, the read-ahead lists a meta key and two lanes to fetch in advance. The
    // following reads must give the same results as reads outside a group, corrupt row included.
    auto group = GroupTransaction::begin(*store_);
    ASSERT_TRUE(group.has_value()) << group.error().message;
    (*group)->read_ahead({{"mode:p"}, {{"s1", "deploy"}, {"s1", "docs_write"}}});
    EXPECT_EQ(error_of(store_->get_meta_many_and_lane({"mode:p"}, "s1", "deploy")), lane);
    EXPECT_TRUE(store_->get_meta_many_and_lane({"mode:p"}, "s1", "docs_write").has_value());
    (*group)->rollback();
  }
  // SQLite keeps a value that is not text where a text belongs: that meta row, named, whichever
  // read meets it.
  if (GetParam() == BackendKind::kSqlite) {
    // X'00' is a one-byte blob, which SQLite stores as-is in a text column.
    db_->raw_execute("UPDATE meta SET v = X'00' WHERE k = 'mode:p'");
    const std::string meta = "unreadable row mode:p in `meta`: column 0 is not text";
    // Each of the three reads that meets that meta row reports the same message. get_meta_many
    // fails on it even though "other" is absent and comes first.
    EXPECT_EQ(error_of(store_->get_meta("mode:p")), meta);
    EXPECT_EQ(error_of(store_->get_meta_many({"other", "mode:p"})), meta);
    EXPECT_EQ(error_of(store_->get_meta_many_and_lane({"mode:p"}, "s1", "docs_write")), meta);
  }
}

// The first get shows a missing credential reads as nullopt. Two puts under the same pair then
// exercise the upsert.
TEST_P(StoreTest, CredentialUpsertKeepsCreatedAtAndMovesUpdatedAt) {
  EXPECT_EQ(store_->get_credential("github", "dev-fallback").value(), std::nullopt);
  ASSERT_TRUE(store_->put_credential("github", "dev-fallback", "v1:first").has_value());
  // The pause lets the second write's timestamp differ from the first. Otherwise created_at and
  // updated_at could come out equal.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_TRUE(store_->put_credential("github", "dev-fallback", "v1:second").has_value());
  EXPECT_EQ(store_->get_credential("github", "dev-fallback").value(), "v1:second");
  const auto created = db_->raw_query("SELECT created_at FROM credentials");
  const auto updated = db_->raw_query("SELECT updated_at FROM credentials");
  ASSERT_EQ(created.size(), 1u);
  ASSERT_EQ(updated.size(), 1u);
  EXPECT_NE(created[0], updated[0]);
  EXPECT_LT(created[0], updated[0]);  // same length and form: text order is time order
  for (const auto& time : {created[0], updated[0]}) {
    // Both times carry an explicit UTC offset. Character 10 is 'T' because an ISO 8601 date
    // ("YYYY-MM-DD") takes ten characters.
    EXPECT_TRUE(time.ends_with("+00:00")) << time;
    EXPECT_EQ(time[10], 'T') << time;
  }
}

TEST_P(StoreTest, EnvelopeAndEscrowAreStoredEncryptedAndReadBack) {
  const auto envelope = testing::sample_envelope("a1");
  const auto escrow = testing::sample_escrow("a2");
  ASSERT_TRUE(store_->put_envelope(envelope).has_value());
  // get_json returns the stored text as it sits in the row, here the encrypted form, not the
  // decoded record.
  const std::string first = store_->get_json(Table::kEnvelopes, "a1").value().value();
  ASSERT_TRUE(store_->put_envelope(envelope).has_value());
  const std::string second = store_->get_json(Table::kEnvelopes, "a1").value().value();
  ASSERT_TRUE(store_->put_escrow(escrow).has_value());
  const std::string escrow_row = store_->get_json(Table::kEscrow, "a2").value().value();

  for (const auto& stored : {first, second, escrow_row}) {
    EXPECT_TRUE(stored.starts_with("enc:v1:")) << stored;
    EXPECT_EQ(stored.find("PLAINTEXT-MARKER"), std::string::npos);
    // "enc:v1:" is 7 characters, so index 7 + 16 = 23 is just past the nonce. The separator must
    // be there.
    EXPECT_EQ(stored[7 + 16], ':') << "a 12-byte nonce is 16 Base64 characters";
  }
  // The same envelope written twice gives different stored texts, because each write encrypts with
  // its own nonce.
  EXPECT_NE(first, second) << "every write has a fresh nonce";

  auto read_envelope = store_->get_envelope("a1");
  ASSERT_TRUE(read_envelope.has_value() && read_envelope->has_value());
  EXPECT_EQ(text_of(**read_envelope), text_of(envelope));
  auto read_escrow = store_->get_escrow("a2");
  ASSERT_TRUE(read_escrow.has_value() && read_escrow->has_value());
  EXPECT_EQ(text_of(**read_escrow), text_of(escrow));
  // "a1" is a key of the envelopes table only; the escrow table has no row under it.
  EXPECT_EQ(store_->get_escrow("a1").value(), std::nullopt);
  EXPECT_EQ(sorted_texts(store_->list_envelopes().value()), sorted_texts(std::vector{envelope}));
  EXPECT_EQ(sorted_texts(store_->list_escrow().value()), sorted_texts(std::vector{escrow}));
}

TEST_P(StoreTest, ARowUnderAnotherKeyIsSkippedWithOneWarningAndFailsTheReadByKey) {
  // The one-warning-per-table rule keeps state between calls. Resetting it first makes the
  // warnings below the first ones seen.
  reset_unreadable_warnings_for_testing();
  {
    // A second Store on the same database, with different keys, writes two escrow rows and one
    // envelope row. Those rows cannot be decrypted with store_'s key. The scope closes this Store
    // before store_ is used.
    auto old_store = db_->open(StoreKeys{std::string("the-old-key"), std::string("the-old-key")});
    ASSERT_TRUE(old_store.has_value()) << old_store.error();
    ASSERT_TRUE(old_store->put_escrow(testing::sample_escrow("old-1")).has_value());
    ASSERT_TRUE(old_store->put_escrow(testing::sample_escrow("old-2")).has_value());
    ASSERT_TRUE(old_store->put_envelope(testing::sample_envelope("old-3")).has_value());
  }
  // store_ has the development key.
  ASSERT_TRUE(store_->put_escrow(testing::sample_escrow("new-1")).has_value());
  ::testing::internal::CaptureStderr();
  // The listing succeeds and returns only the row store_ can decrypt. The two old escrow rows are
  // skipped, and a warning counting them is printed to stderr.
  auto listed = store_->list_escrow();
  const std::string first_warning = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(sorted_texts(*listed), sorted_texts(std::vector{testing::sample_escrow("new-1")}));
  // The warning text comes from unreadable_rows_warning with count 2 and the table name. The next
  // assertion pins its full wording.
  EXPECT_EQ(first_warning, unreadable_rows_warning(2, "escrow"));
  EXPECT_EQ(first_warning,
            "store: 2 unreadable row(s) in `escrow` were skipped - they were written under a "
            "different QUOR_VAULT_KEY and cannot be decrypted. Everything else is unaffected. To "
            "clear them permanently, run: zoltctl prune-unreadable\n");

  ::testing::internal::CaptureStderr();
  // A second listing of the same table skips the same rows but prints nothing.
  EXPECT_EQ(store_->list_escrow().value().size(), 1u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << "one warning per table";

  ::testing::internal::CaptureStderr();
  // The envelopes table has its own warning, even though escrow has already warned. Its one old
  // row is skipped, leaving the list empty.
  EXPECT_TRUE(store_->list_envelopes().value().empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), unreadable_rows_warning(1, "envelopes"));

  // A read by key does not skip: it fails with the decryption error.
  auto read = store_->get_escrow("old-1");
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message, "payload decryption failed");
}

TEST_P(StoreTest, PlainRowsAreEncryptedOnceUnderTheMarker) {
  const auto envelope = testing::sample_envelope("plain-1");
  const auto escrow = testing::sample_escrow("plain-2");
  // Setting the marker back to "pending" and writing plain JSON with put_json recreates a database
  // from before encryption.
  ASSERT_TRUE(store_->set_meta("payload_encryption_v1", "pending").has_value());
  ASSERT_TRUE(store_->put_json(Table::kEnvelopes, "plain-1", text_of(envelope)).has_value());
  ASSERT_TRUE(store_->put_json(Table::kEscrow, "plain-2", text_of(escrow)).has_value());
  // Plain rows read before the migration too.
  EXPECT_EQ(text_of(store_->get_envelope("plain-1").value().value()), text_of(envelope));

  // Opening again finds the marker pending, encrypts the plain rows and sets the marker to
  // "complete". The typed reads still return the original records.
  auto reopened = db_->open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->get_meta("payload_encryption_v1").value(), "complete");
  const std::string envelope_row = reopened->get_json(Table::kEnvelopes, "plain-1").value().value();
  const std::string escrow_row = reopened->get_json(Table::kEscrow, "plain-2").value().value();
  EXPECT_TRUE(envelope_row.starts_with("enc:v1:")) << envelope_row;
  EXPECT_TRUE(escrow_row.starts_with("enc:v1:")) << escrow_row;
  EXPECT_EQ(text_of(reopened->get_envelope("plain-1").value().value()), text_of(envelope));
  EXPECT_EQ(text_of(reopened->get_escrow("plain-2").value().value()), text_of(escrow));

  // Once complete, a later open rewrites nothing.
  ASSERT_TRUE(
      reopened->put_json(Table::kEnvelopes, "plain-3", text_of(testing::sample_envelope("plain-3")))
          .has_value());
  // With the marker complete, this open leaves plain-3 as plain text. It also leaves plain-1 byte
  // for byte as stored, so that row is not encrypted again under a new nonce.
  auto third = db_->open();
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->get_json(Table::kEnvelopes, "plain-3").value().value(),
            text_of(testing::sample_envelope("plain-3")));
  EXPECT_EQ(third->get_json(Table::kEnvelopes, "plain-1").value().value(), envelope_row);
}

// A held attempt of `tool_id` whose payload names `paths`.
records::EscrowRecord held(const std::string& attempt_id, const std::string& tool_id,
                           const std::vector<std::string>& paths) {
  auto escrow = testing::sample_escrow(attempt_id);
  escrow.envelope.attempt_id = attempt_id;
  escrow.envelope.tool_id = tool_id;
  // Builds the payload as {"paths": [...]}, keeping every path in order, duplicates included.
  canonical::Json list = canonical::Json::array();
  for (const std::string& path : paths) list.push_back(path);
  escrow.envelope.payload = canonical::Json::object({{"paths", std::move(list)}});
  return escrow;
}

TEST_P(StoreTest, HeldWatchAttemptsAreFoundByPathWithoutDecodingAny) {
  // A path longer than a PostgreSQL index entry and one holding U+0000 are found like any other.
  const std::string long_path = "src/" + std::string(5000, 'x') + ".rs";
  // The length argument keeps the embedded U+0000. Constructing from the literal alone would stop
  // at it and give "a".
  const std::string nul_path = std::string("a\0b", 3);
  ASSERT_TRUE(store_->put_escrow(held("w-1", "workspace-watch", {"src/a.rs", long_path})));
  // w-2 names "src/a.rs" twice, yet appears once in the results.
  ASSERT_TRUE(store_->put_escrow(held("w-2", "workspace-watch", {"src/a.rs", "src/a.rs"})));
  ASSERT_TRUE(store_->put_escrow(held("w-3", "workspace-watch", {nul_path, "SRC/B.rs"})));
  // This attempt's tool is not "workspace-watch", so no lookup below finds it although it names
  // "src/a.rs".
  ASSERT_TRUE(store_->put_escrow(held("hook", "write_file", {"src/a.rs"})));
  // Written again (an approval keeps the row): the index stays as it was.
  ASSERT_TRUE(store_->put_escrow(held("w-1", "workspace-watch", {"src/a.rs", long_path})));

  // Snapshot of the escrow decode counter. The lookups below must leave it unchanged, showing they
  // answer from the path index alone.
  const uint64_t decoded = store_->escrow_rows_decoded();
  const struct {
    std::vector<std::string> paths;
    std::vector<std::string> found;
  } kCases[] = {
      {{"src/a.rs"}, {"w-1", "w-2"}},
      {{long_path}, {"w-1"}},
      {{nul_path, "lib/x.rs"}, {"w-3"}},
      {{"src/b.rs", "src/A.rs", "a"}, {}},  // byte for byte: letter case counts
      {{long_path, "SRC/B.rs"}, {"w-1", "w-3"}},
      {{}, {}},
  };
  for (const auto& c : kCases) {
    // The expected lists are in ascending order and compared exactly, so the order of the result
    // is part of the check. An empty path list finds nothing.
    EXPECT_EQ(store_->held_watch_attempts(c.paths).value(), c.found) << c.paths.size();
  }
  EXPECT_EQ(store_->escrow_rows_decoded(), decoded);
  ASSERT_TRUE(store_->get_escrow("w-1").value().has_value());
  // get_escrow decodes one row, which moves the counter by exactly one.
  EXPECT_EQ(store_->escrow_rows_decoded(), decoded + 1) << "the count sees a decode";

  // Deleting an escrow row also removes its index rows. w-1 then drops out of lookups, and the raw
  // query finds no index row for it. Deleting an absent key succeeds.
  ASSERT_TRUE(store_->delete_escrow("w-1").has_value());
  ASSERT_TRUE(store_->delete_escrow("never").has_value());
  EXPECT_EQ(store_->held_watch_attempts({"src/a.rs", long_path}).value(),
            std::vector<std::string>{"w-2"});
  EXPECT_EQ(db_->raw_query("SELECT attempt_id FROM escrow_watch_paths WHERE attempt_id = 'w-1'"),
            std::vector<std::string>{});
}

TEST_P(StoreTest, EscrowHeldBeforeTheIndexIsIndexedOnceUnderTheMarker) {
  ASSERT_TRUE(store_->put_escrow(held("w-old", "workspace-watch", {"src/a.rs"})));
  // As a database of an earlier version holds it: the row, no index rows, no marker.
  db_->raw_execute("DELETE FROM escrow_watch_paths");
  db_->raw_execute("DELETE FROM meta WHERE k = 'escrow_watch_paths_v1'");
  // With the index empty, the lookup finds nothing even though the escrow row is there. Lookups
  // read the index only.
  ASSERT_TRUE(store_->held_watch_attempts({"src/a.rs"}).value().empty());

  // The reopen finds no marker, rebuilds the index from the held escrow rows, and then marks the
  // work complete.
  auto reopened = db_->open();
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  EXPECT_EQ(reopened->get_meta("escrow_watch_paths_v1").value(), "complete");
  EXPECT_EQ(reopened->held_watch_attempts({"src/a.rs"}).value(), std::vector<std::string>{"w-old"});

  // Once complete, a later open indexes nothing again.
  db_->raw_execute("DELETE FROM escrow_watch_paths");
  auto third = db_->open();
  ASSERT_TRUE(third.has_value());
  EXPECT_TRUE(third->held_watch_attempts({"src/a.rs"}).value().empty());
}

TEST_P(StoreTest, TransactionsAreAllOrNothing) {
  // transaction runs the callable and commits only when it returns success. The first failure it
  // meets is returned from the callable.
  auto committed = store_->transaction([&]() -> Result<void> {
    if (auto done = store_->set_meta("a", "1"); !done) return done;
    return store_->put_envelope(testing::sample_envelope("t1"));
  });
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(store_->get_meta("a").value(), "1");

  // The callable may return any Result type, here Result<int>. Its error comes back from
  // transaction, and both earlier writes are rolled back.
  auto failed = store_->transaction([&]() -> Result<int> {
    if (auto done = store_->set_meta("b", "1"); !done) return std::unexpected(done.error());
    if (auto done = store_->put_escrow(testing::sample_escrow("t2")); !done) {
      return std::unexpected(done.error());
    }
    return std::unexpected(Error(ErrorCode::kInvalid, "chain head refused"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "chain head refused");
  EXPECT_EQ(store_->get_meta("b").value(), std::nullopt);
  EXPECT_EQ(store_->get_escrow("t2").value(), std::nullopt);

  // A scope dropped without commit() rolls back.
  {
    // begin_transaction returns a scope object. Leaving the block without commit() rolls the write
    // back.
    auto scope = store_->begin_transaction();
    ASSERT_TRUE(scope.has_value()) << scope.error();
    ASSERT_TRUE(store_->set_meta("c", "1").has_value());
  }
  EXPECT_EQ(store_->get_meta("c").value(), std::nullopt);

  // A failing statement inside (PostgreSQL aborts the transaction) still rolls back cleanly.
  auto bad = store_->transaction([&]() -> Result<void> {
    if (auto done = store_->set_meta("d", "1"); !done) return done;
    // put_json on lanes fails inside the transaction. The meta write before it is undone, and the
    // later set_meta outside shows the connection is usable again.
    return store_->put_json(Table::kLanes, "x", "{}");
  });
  EXPECT_FALSE(bad.has_value());
  EXPECT_EQ(store_->get_meta("d").value(), std::nullopt);
  EXPECT_TRUE(store_->set_meta("after", "ok").has_value());
}

TEST_P(StoreTest, NestedScopesAreSavepointsOfTheOuterOne) {
  auto outer = store_->begin_transaction();
  ASSERT_TRUE(outer.has_value()) << outer.error();
  ASSERT_TRUE(store_->set_meta("outer", "1").has_value());
  // A transaction begun inside an open scope runs as a savepoint. Its success keeps its write
  // pending until the outer scope commits.
  auto inner_ok =
      store_->transaction([&]() -> Result<void> { return store_->set_meta("inner", "1"); });
  ASSERT_TRUE(inner_ok.has_value());
  // A failing inner scope undoes its own writes only, even after a failed statement.
  auto inner_failed = store_->transaction([&]() -> Result<void> {
    EXPECT_TRUE(store_->set_meta("undone", "1").has_value());
    // The inner failure follows a failed statement. Rolling back the savepoint must still leave
    // the outer scope writable, as the next set_meta checks.
    EXPECT_FALSE(store_->put_json(Table::kLanes, "k", "{}").has_value());
    return std::unexpected(Error(ErrorCode::kInvalid, "inner failure"));
  });
  EXPECT_FALSE(inner_failed.has_value());
  ASSERT_TRUE(store_->set_meta("after", "1").has_value());
  ASSERT_TRUE(outer->commit().has_value());
  EXPECT_EQ(store_->get_meta("inner").value(), "1");
  EXPECT_EQ(store_->get_meta("outer").value(), "1");
  EXPECT_EQ(store_->get_meta("after").value(), "1");
  EXPECT_EQ(store_->get_meta("undone").value(), std::nullopt);
  // A second commit of the same scope fails.
  EXPECT_FALSE(outer->commit().has_value()) << "a scope ends once";

  // Nothing of an outer scope that ends without commit stays, its inner scopes included.
  {
    // The inner transaction succeeded, but its savepoint belongs to outer2. Dropping outer2
    // without commit discards that write too.
    auto outer2 = store_->begin_transaction();
    ASSERT_TRUE(outer2.has_value());
    ASSERT_TRUE(
        store_->transaction([&]() -> Result<void> { return store_->set_meta("dropped", "1"); })
            .has_value());
  }
  EXPECT_EQ(store_->get_meta("dropped").value(), std::nullopt);
}

// Deep nesting: every depth has its own savepoint, so a failing scope far down undoes its own
// writes and those of the scopes inside it, and nothing of the scopes around it.
TEST_P(StoreTest, ADeeplyNestedFailingScopeUndoesOnlyItselfAndWhatItHolds) {
  // Scopes nest 14 deep, and the scope at depth 10 fails after its inner scopes have succeeded.
  constexpr int kDepth = 14;
  constexpr int kFailing = 10;
  // A std::function is used so the lambda can call itself recursively.
  std::function<Result<void>(int)> scope = [&](int depth) -> Result<void> {
    return store_->transaction([&]() -> Result<void> {
      if (auto done = store_->set_meta("depth:" + std::to_string(depth), "1"); !done) return done;
      if (depth < kDepth) {
        auto inner = scope(depth + 1);
        // Only the call for depth kFailing returns an error. Depth 9 sees that failure but still
        // returns success from its own scope.
        EXPECT_EQ(inner.has_value(), depth + 1 != kFailing) << "depth " << depth + 1;
      }
      if (depth == kFailing) return std::unexpected(Error(ErrorCode::kInvalid, "fails"));
      return {};
    });
  };
  // For example, depth 12 is written inside depth 10's savepoint, so it is undone with it. Depths
  // 1 to 9 stay, depths 10 to 14 go.
  ASSERT_TRUE(scope(1).has_value());
  for (int depth = 1; depth <= kDepth; ++depth) {
    const auto value = store_->get_meta("depth:" + std::to_string(depth));
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->has_value(), depth < kFailing) << "depth " << depth;
  }
}

TEST_P(StoreTest, PingAnswersAndAMovedStoreKeepsWorking) {
  EXPECT_TRUE(store_->ping().has_value());
  // Moving the Store hands its connection to `moved`. The moved-from store_ then fails ping and
  // reads.
  Store moved = std::move(*store_);
  EXPECT_TRUE(moved.ping().has_value());
  EXPECT_TRUE(moved.set_meta("k", "v").has_value());
  EXPECT_FALSE(store_->ping().has_value()) << "a moved-from store is closed";
  EXPECT_FALSE(store_->get_meta("k").has_value());
}

// A reader's snapshot sees the database as it stood when it began, while the writer goes on;
// a scan gives every row in the order of the list read, across the PostgreSQL fetch batches,
// and again in the same order.
TEST_P(StoreTest, AReadSnapshotScansEveryRowAsItStoodWhileTheWriterGoesOn) {
  // kScanBatch + 44 rows make the scan span more than one fetch batch on PostgreSQL.
  const int rows = PostgresConnection::kScanBatch + 44;
  // All rows and the meta key are written in one transaction, so the snapshot sees them all.
  ASSERT_TRUE(store_->transaction([&]() -> Result<void> {
    for (int i = 0; i < rows; ++i) {
      auto done = store_->put_decision(testing::sample_decision("d-" + std::to_string(i)));
      if (!done) return done;
    }
    return store_->set_meta("mode:p", "enforce");
  }));
  // open_reader gives a second connection, and begin_read_snapshot fixes what that connection
  // sees.
  auto reader = store_->open_reader();
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto snapshot = reader->begin_read_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();

  // Written after the snapshot began: a new row, a changed one, a removed one.
  ASSERT_TRUE(store_->put_decision(testing::sample_decision("late")).has_value());
  ASSERT_TRUE(store_->set_meta("mode:p", "observe").has_value());
  ASSERT_TRUE(store_->delete_json(Table::kDecisions, "d-0").has_value());

  // The writer's own keyed list, taken after its changes: "d-0" is gone and "late" is present.
  const auto listed = store_->list_keyed_json(Table::kDecisions);
  ASSERT_TRUE(listed.has_value());
  std::vector<std::pair<std::string, std::string>> before;
  for (int pass = 0; pass < 2; ++pass) {
    auto cursor = reader->scan_keyed_json(Table::kDecisions);
    ASSERT_TRUE(cursor.has_value()) << cursor.error();
    std::vector<std::pair<std::string, std::string>> scanned;
    std::string key;
    std::string json;
    for (;;) {
      // next fills key and json and returns true, or returns false once the rows run out.
      auto more = cursor->next(key, json);
      ASSERT_TRUE(more.has_value()) << more.error();
      if (!*more) break;
      scanned.emplace_back(key, json);
    }
    // The snapshot still counts `rows` rows: "late" is not seen and "d-0" is still there, first in
    // scan order.
    ASSERT_EQ(scanned.size(), static_cast<size_t>(rows));
    EXPECT_EQ(scanned.front().first, "d-0");
    if (pass == 1) {
      EXPECT_EQ(scanned, before) << "two scans of one snapshot differ";
    }
    before = std::move(scanned);
  }
  EXPECT_EQ(reader->get_meta("mode:p").value(), "enforce");
  // The writer's list, less its one removed and one new row, in the same order.
  std::vector<std::pair<std::string, std::string>> expected(before.begin() + 1, before.end());
  std::vector<std::pair<std::string, std::string>> now = *listed;
  std::erase_if(now, [](const auto& row) { return row.first == "late"; });
  EXPECT_EQ(now, expected);

  // Ending the snapshot lets the reader see the writer's later value.
  snapshot->rollback();
  EXPECT_EQ(reader->get_meta("mode:p").value(), "observe");
  if (GetParam() == BackendKind::kSqlite) {
    // On SQLite the reader connection refuses writes.
    EXPECT_FALSE(reader->set_meta("k", "v").has_value()) << "a reader writes nothing";
  }
}

// A second connection to a memory database would see another, empty database: none is opened,
// however the memory database was named.
TEST(StoreReaderTest, AMemoryDatabaseHasNoReader) {
  // A memory database opened directly reports in_memory and gives no reader.
  auto store = Store::open_in_memory(StoreKeys::development());
  ASSERT_TRUE(store.has_value());
  EXPECT_TRUE(store->in_memory());
  EXPECT_FALSE(store->open_reader().has_value());
  // Each of the three names passed to open yields a memory database, with no reader.
  for (const char* name : {":memory:", "file:zolt?mode=memory", ""}) {
    auto named = Store::open(name, StoreKeys::development());
    ASSERT_TRUE(named.has_value()) << name << ": " << named.error();
    EXPECT_TRUE(named->in_memory()) << name;
    EXPECT_FALSE(named->open_reader().has_value()) << name;
  }
}

// The group transaction (store/group_commit.h): what its commit owes on each backend, and that
// a failed commit leaves no transaction open. (Pieces undone and run again are shown through
// the group committer, in tests/runtime/shared_runtime_test.cc.)
TEST_P(StoreTest, ACommittedGroupIsDurableOrOwesTheLogsSync) {
  // A group runs its writes inside one transaction, split into pieces. end_piece returns a ticket
  // for each piece, and commit reports whether the result is already durable.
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
    EXPECT_EQ(*committed, GroupTransaction::Commit::kSyncOwed);
    // On SQLite the group hands out the log syncer, and calling its sync completes what commit
    // left owed.
    ASSERT_NE((*group)->log_sync(), nullptr);
    EXPECT_TRUE((*group)->log_sync()->sync().has_value());
  } else {
    EXPECT_EQ(*committed, GroupTransaction::Commit::kDurable);
    EXPECT_EQ((*group)->log_sync(), nullptr);
  }
  // ORDER BY fixes the row order, because the comparison here is exact.
  EXPECT_EQ(db_->raw_query("SELECT k FROM meta WHERE k IN ('a', 'b') ORDER BY k"),
            (std::vector<std::string>{"a", "b"}));
}

// An in-memory SQLite store has no log file to sync, so its group commit reports kDurable with no
// syncer.
TEST(StoreMemoryTest, AMemoryDatabaseCommitsDurablyWithNoSyncOwed) {
  auto store = Store::open_in_memory(StoreKeys::development());
  ASSERT_TRUE(store.has_value()) << store.error();
  auto group = GroupTransaction::begin(*store);
  ASSERT_TRUE(group.has_value()) << group.error();
  ASSERT_TRUE(store->set_meta("a", "v").has_value());
  auto committed = (*group)->commit();
  ASSERT_TRUE(committed.has_value()) << committed.error();
  EXPECT_EQ(*committed, GroupTransaction::Commit::kDurable);
  EXPECT_EQ((*group)->log_sync(), nullptr);
}

// A commit refused (here: the store's writes were stopped meanwhile) undoes the group and ends
// its transaction: a read snapshot, which cannot begin inside one, begins.
TEST_P(StoreTest, AFailedCommitLeavesNoTransactionOpen) {
  auto group = GroupTransaction::begin(*store_);
  ASSERT_TRUE(group.has_value()) << group.error();
  ASSERT_TRUE(store_->set_meta("gone", "v").has_value());
  // Stopping the store's writes between the write and the commit makes the commit fail with the
  // stop's error.
  store_->write_stop()->stop(Error(ErrorCode::kIo, "stopped by test"));
  auto committed = (*group)->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error().message, "stopped by test");
  // lost() has no value after this failed commit.
  EXPECT_FALSE((*group)->lost().has_value());
  // A read snapshot cannot begin inside an open transaction, so its success shows the failed
  // commit ended it. The write of "gone" is undone.
  auto snapshot = store_->begin_read_snapshot();
  ASSERT_TRUE(snapshot.has_value()) << snapshot.error();
  auto gone = store_->get_meta("gone");
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value());
}

// The chain head moves only from the head its mover read. A move from any other head fails the
// whole transaction, wherever the move sits in it (here in an inner scope, as a piece of a
// group): nothing of it is stored, and nothing more is written in it. Only a store whose lock a
// guard keeps holds its writes after such a failure, until the guard lets them go on.
TEST_P(StoreTest, TheChainHeadMovesOnlyFromTheHeadItsMoverRead) {
  const std::string head(meta::kChainHead);
  // Each case gives the stored head (nullopt: none), the head the mover claims to have read, and
  // whether the move is expected to succeed.
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // the head before
    std::optional<std::string> from;    // the head the mover read
    bool moves;
  };
  // The move succeeds only when the read head equals the stored one, both being none in the first
  // case. "sha256:h0" against a stored "sha256:h1" fails, and so does a first move while a head
  // exists.
  const Case kCases[] = {
      {"the first head", std::nullopt, std::nullopt, true},
      {"from the stored head", "sha256:h1", "sha256:h1", true},
      {"from an older head", "sha256:h1", "sha256:h0", false},
      {"as the first while there is one", "sha256:h1", std::nullopt, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The raw delete clears the three keys, so each case starts with no head, "beside" or "later".
    db_->raw_execute("DELETE FROM meta WHERE k IN ('" + head + "', 'beside', 'later')");
    if (c.stored) {
      ASSERT_TRUE(store_->set_meta(head, *c.stored).has_value());
    }
    auto outer = store_->begin_transaction();
    ASSERT_TRUE(outer.has_value()) << outer.error();
    // "beside" is written in the outer scope before the move. A refused move must take it down as
    // well.
    ASSERT_TRUE(store_->set_meta("beside", "1").has_value());
    const auto moved = store_->transaction(
        [&]() -> Result<void> { return store_->move_chain_head(c.from, "sha256:next"); });
    // The write after the refused move and the outer commit both fail with the same error: once
    // the move is refused, the whole transaction refuses.
    const auto later = store_->set_meta("later", "1");
    const auto committed = outer->commit();
    if (c.moves) {
      ASSERT_TRUE(moved.has_value()) << moved.error();
      ASSERT_TRUE(committed.has_value()) << committed.error();
      EXPECT_EQ(store_->get_meta(head).value(), "sha256:next");
      EXPECT_EQ(store_->get_meta("beside").value(), "1");
      continue;
    }
    for (const Result<void>* failed : {&moved, &later, &committed}) {
      ASSERT_FALSE(failed->has_value());
      EXPECT_EQ(failed->error().code, ErrorCode::kUnavailable);
      EXPECT_EQ(failed->error().message, kChainHeadMovedText);
    }
    EXPECT_EQ(store_->get_meta(head).value(), c.stored);
    EXPECT_EQ(store_->get_meta("beside").value(), std::nullopt);
    EXPECT_EQ(store_->get_meta("later").value(), std::nullopt);
    // Without a lock guard, a refused move leaves no write stop behind.
    EXPECT_EQ(store_->write_stop()->reason(), std::nullopt) << "no lock to take again";
  }

  // Outside any transaction the move is refused as invalid.
  auto outside = store_->move_chain_head(std::nullopt, "sha256:x");
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().code, ErrorCode::kInvalid);

  const std::shared_ptr<WriteStop>& stop = store_->write_stop();
  // With the lock marked as guarded, a refused move also stops the store's writes, with the move's
  // error as the reason. It sets the lock doubt, which take_lock_doubt returns.
  stop->set_lock_guarded();
  EXPECT_FALSE(stop->take_lock_doubt());
  auto refused = store_->transaction(
      [&]() -> Result<void> { return store_->move_chain_head("sha256:h0", "sha256:y"); });
  ASSERT_FALSE(refused.has_value());
  ASSERT_TRUE(stop->reason().has_value());
  EXPECT_EQ(stop->reason()->message, kChainHeadMovedText);
  EXPECT_TRUE(stop->take_lock_doubt());
  // Writes stay refused until resume() lets them go on.
  EXPECT_FALSE(store_->set_meta("held", "1").has_value());
  stop->resume();
  EXPECT_TRUE(store_->set_meta("held", "1").has_value());
}

// Runs every StoreTest on both backends, naming each instance with backend_name.
INSTANTIATE_TEST_SUITE_P(Backends, StoreTest,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         [](const auto& info) { return testing::backend_name(info.param); });

}  // namespace
}  // namespace quor::store
