// The Runtime's side of explanations: the job each committed evaluation offers, whether
// explanations are on, and the stored texts read back one at a time or in one statement.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "explain/explain_worker.h"
#include "explain/explanation_outlet.h"
#include "govern/tool_input.h"
#include "runtime/fault_testing.h"
#include "runtime/runtime_testing.h"
#include "runtime/shared_runtime.h"
#include "support/fake_explain_model.h"

namespace quor::runtime::testing {
namespace {

using canonical::Json;
using records::ActionClass;

// Fixture run once per backend. The test holds the receiving end of the explanation queue, so it
// can see every job the runtime offers without a worker running.
class Explanations : public RuntimeOnBackend {
 protected:
  // Gives the runtime a sender whose receiver the test holds.
  void connect_queue() {
    // The sender goes to the runtime and the receiver stays with the test. Calling this a second
    // time hands the runtime a new sender and replaces the receiver the test held before.
    auto [sender, receiver] = explain::make_explanation_queue(explain::kExplanationQueueCapacity);
    rt().set_explanation_outlet(explain::explanation_outlet(std::move(sender)));
    receiver_.emplace(std::move(receiver));
  }
  // Every job offered so far (the runtime's sender is released first).
  std::vector<explain::ExplanationJob> offered() {
    // The drain loop below stops when recv gives nothing, which the tests expect once the queue is
    // empty and no sender is left.
    rt().set_explanation_outlet(std::nullopt);
    std::vector<explain::ExplanationJob> jobs;
    while (auto job = receiver_->recv()) jobs.push_back(std::move(*job));
    return jobs;
  }
  void put_meta(const std::string& key, const std::string& value) {
    // ASSERT_TRUE inside a void helper aborts only this helper, but the fatal failure still fails
    // the test.
    ASSERT_TRUE(rt().store().set_meta(key, value).has_value());
  }

  // Stays empty until connect_queue runs; resetting it stands in for the worker going away.
  std::optional<explain::ExplanationReceiver> receiver_;
};

TEST_P(Explanations, EachCommittedEvaluationOffersOneJobWithItsInputs) {
  connect_queue();
  // Traced fields: "path" becomes the single job path, old_string and new_string become old_text
  // and new_text, and arguments.command "  npm test " is trimmed to "npm test". For a
  // computer-type action, arguments.target.name and arguments.text become the ui target and typed
  // text.
  const Json payload = parse_json(R"({
    "path": "src/search.ts",
    "old_string": "a", "new_string": "b",
    "arguments": {"command": "  npm test ", "text": "hello", "target": {"name": "Search"}}
  })");
  auto envelope = make_envelope("attempt-ui", ActionClass::kComputerType, payload);
  envelope.tool_id = "type";
  // before and after bracket the evaluation, so created_at must be stamped while evaluate_attempt
  // runs.
  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(rt().evaluate_attempt(std::move(envelope)).has_value());
  const auto after = std::chrono::steady_clock::now();

  const auto jobs = offered();
  ASSERT_EQ(jobs.size(), 1u);
  const explain::ExplanationJob& job = jobs[0];
  EXPECT_EQ(job.attempt_id, "attempt-ui");
  EXPECT_EQ(job.action_class, "computer_type");
  EXPECT_EQ(job.label, ActionClass(ActionClass::kComputerType).label());
  EXPECT_EQ(job.paths, govern::tool_call_paths(payload));
  EXPECT_EQ(job.paths, std::vector<std::string>{"src/search.ts"});
  EXPECT_EQ(job.payload_text, govern::json_text(payload));
  EXPECT_EQ(job.old_text, "a");
  EXPECT_EQ(job.new_text, "b");
  ASSERT_TRUE(job.ui.has_value());
  EXPECT_EQ(job.ui->verb, "typed into");
  EXPECT_EQ(job.ui->target, "Search");
  EXPECT_EQ(job.ui->typed_text, "hello");
  EXPECT_EQ(job.command, "npm test");
  EXPECT_GE(job.created_at, before);
  EXPECT_LE(job.created_at, after);
  EXPECT_FALSE(job.sensitive);
}

// Only a non-empty JSON array of data_surfaces marks a job sensitive; a string, an empty array or
// an object does not. A secret-change action is sensitive with a plain path payload.
TEST_P(Explanations, SensitiveForSecretsAndForAListOfDataSurfaces) {
  connect_queue();
  const struct {
    const char* id;
    ActionClass action_class;
    const char* payload;
    bool sensitive;
  } kCases[] = {
      {"secret", ActionClass::kSecretChange, R"({"path":".env"})", true},
      {"surfaces-list", ActionClass::kBusinessLogic, R"({"data_surfaces":["pii"]})", true},
      {"surfaces-text", ActionClass::kBusinessLogic, R"({"data_surfaces":"pii"})", false},
      {"surfaces-empty", ActionClass::kBusinessLogic, R"({"data_surfaces":[]})", false},
      {"surfaces-object", ActionClass::kBusinessLogic, R"({"data_surfaces":{"a":1}})", false},
      {"plain", ActionClass::kDocsWrite, R"({"path":"README.md"})", false},
  };
  for (const auto& c : kCases) {
    ASSERT_TRUE(rt().evaluate_attempt(make_envelope(c.id, c.action_class, parse_json(c.payload)))
                    .has_value())
        << c.id;
  }
  const auto jobs = offered();
  ASSERT_EQ(jobs.size(), std::size(kCases));
  // Jobs come back in the order the attempts were evaluated, so index i pairs with kCases[i].
  for (size_t i = 0; i < jobs.size(); ++i) {
    EXPECT_EQ(jobs[i].attempt_id, kCases[i].id);
    EXPECT_EQ(jobs[i].sensitive, kCases[i].sensitive) << kCases[i].id;
  }
}

TEST_P(Explanations, ARolledBackEvaluationOffersNothing) {
  connect_queue();
  // The decision insert for this one attempt is refused, so its evaluation fails and rolls back.
  // The next attempt on the same runtime must still commit and offer its job.
  refuse_writes(db(), "decisions", "attempt_id", "attempt-refused");
  EXPECT_FALSE(rt().evaluate_attempt(make_envelope("attempt-refused", ActionClass::kDocsWrite,
                                                   path_payload("README.md")))
                   .has_value());
  ASSERT_TRUE(rt().evaluate_attempt(
                      make_envelope("attempt-ok", ActionClass::kDocsWrite, path_payload("a.md")))
                  .has_value());
  const auto jobs = offered();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].attempt_id, "attempt-ok");
}

// explanations_enabled tracks whether anything can still receive, not merely whether an outlet was
// set.
TEST_P(Explanations, EnabledOnlyWhileTheWorkerCanReceive) {
  EXPECT_FALSE(rt().explanations_enabled());
  connect_queue();
  EXPECT_TRUE(rt().explanations_enabled());
  receiver_.reset();  // the worker ended
  EXPECT_FALSE(rt().explanations_enabled());
  // Evaluation goes on; the offer is dropped.
  EXPECT_TRUE(rt().evaluate_attempt(
                      make_envelope("attempt-1", ActionClass::kDocsWrite, path_payload("a.md")))
                  .has_value());
  // With a live receiver again, clearing the outlet alone is enough to switch explanations off.
  connect_queue();
  rt().set_explanation_outlet(std::nullopt);
  EXPECT_FALSE(rt().explanations_enabled());
}

TEST_P(Explanations, AWorkerWithoutAWriterTurnsExplanationsOff) {
  auto model = std::make_shared<test_support::FakeExplainModel>();
  // A default-constructed writer gives the worker nowhere to store texts, so its thread ends by
  // itself and the join below returns while the runtime still holds the sender.
  auto worker = explain::start_explain_worker(explain::ExplanationWriter(), model,
                                              explain::kExplanationQueueCapacity);
  ASSERT_TRUE(worker.has_value());
  rt().set_explanation_outlet(explain::explanation_outlet(std::move(worker->sender)));
  worker->thread.join();  // it ends on its own, the sender still held
  EXPECT_FALSE(rt().explanations_enabled());
  EXPECT_TRUE(rt().evaluate_attempt(
                      make_envelope("attempt-1", ActionClass::kDocsWrite, path_payload("a.md")))
                  .has_value());
  // The attempt was evaluated, but no job reached the model.
  EXPECT_EQ(model->calls(), 0u);
}

TEST_P(Explanations, TheBatchedReadGivesWhatOneReadPerIdGives) {
  // The ids exercise SQL quoting, LIKE wildcards, non-ASCII text and the empty string, so an
  // implementation that builds patterns or quotes ids by hand would give different answers.
  const std::map<std::string, std::string> stored = {
      {"attempt-1", "Edits the README."},
      {"attempt-'quoted'", "Quotes stay quotes."},
      {"attempt-%_", "LIKE patterns mean nothing here."},
      {"attempt-\u00e9\u4e2d", "Unicode ids work."},
      {"", "An empty id is an id."},
  };
  for (const auto& [id, text] : stored) put_meta("explanation:" + id, text);
  // attempt-10 is stored but never requested, so a prefix match on "attempt-1" would wrongly
  // return it.
  put_meta("explanation:attempt-10", "Only asked for by its own id.");
  put_meta("other:attempt-2", "Not an explanation.");

  // The request list has duplicates ("attempt-1" three times), ids with no explanation
  // ("attempt-2" has only an "other:" key, plus "missing"), "attempt-%" (which would match
  // "attempt-%_" as a LIKE pattern) and quoted near-misses of "attempt-1".
  const std::vector<std::string> ids = {
      "attempt-1", "attempt-'quoted'", "attempt-%_", "attempt-2",  "attempt-\u00e9\u4e2d", "",
      "attempt-1", "attempt-%",        "missing",    "attempt-1'", "\"attempt-1\""};
  std::map<std::string, std::string> one_by_one;
  for (const std::string& id : ids) {
    if (auto text = rt().explanation(id)) one_by_one[id] = *text;
  }
  // Keyed maps collapse the duplicate requests, so both reads must return exactly the five stored
  // pairs.
  EXPECT_EQ(one_by_one, stored);
  EXPECT_EQ(rt().explanations(ids), stored);
  // An empty request gives an empty map.
  EXPECT_TRUE(rt().explanations({}).empty());

  // Any connection to the database will do: the state view reads on a snapshot of its own.
  auto other = db().open();
  ASSERT_TRUE(other.has_value()) << other.error();
  EXPECT_EQ(read_explanations(*other, ids), stored);

  // Asked for many ids at once, the explanations are read in one pass over their keys: the
  // same answer, and a key just past the family's ("explanation;") names no attempt.
  put_meta("explanation;attempt-1", "Not this family.");
  put_meta("explanatioo:attempt-1", "Nor this one.");
  std::vector<std::string> many = ids;
  // Adding 5000 absent ids makes the request large without changing the answer.
  for (int i = 0; i < 5000; ++i) many.push_back("absent-" + std::to_string(i));
  EXPECT_EQ(rt().explanations(many), stored);
  EXPECT_EQ(read_explanations(*other, many), stored);

  // Once the meta table is gone, both the short and the long batched reads give an empty map
  // instead of failing.
  db().raw_execute("DROP TABLE meta");
  EXPECT_TRUE(rt().explanations(ids).empty());
  EXPECT_TRUE(rt().explanations(many).empty());
}

// Every TEST_P above runs once against SQLite and once against PostgreSQL.
INSTANTIATE_TEST_SUITE_P(Backends, Explanations,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);

// The gateway's connection commits decision groups from eight threads while the worker writes
// its texts on the same connection between them (as the gateway's worker does); neither loses a
// row nor damages the file.
TEST(ExplanationsBesideGroupCommit, TheWorkerWritesBetweenGroups) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  // 8 threads × 25 attempts = 200 decisions and 200 explanations expected.
  constexpr int kAttempts = kThreads * kPerThread;
  store::testing::TestDatabase db(BackendKind::kSqlite);
  auto store = db.open();
  ASSERT_TRUE(store.has_value()) << store.error();
  SharedRuntime shared(
      Runtime(default_policy(), RuntimeConfig::default_config(), std::move(*store)));

  auto model = std::make_shared<test_support::FakeExplainModel>();
  // Room for every job, so that none is shed while the threads outrun the worker.
  auto worker = explain::start_explain_worker(explain::runtime_writer(shared), model, kAttempts);
  ASSERT_TRUE(worker.has_value());
  // The outlet is installed through the shared runtime's lock before group commit starts.
  shared.with([&](Runtime& rt) {
    rt.set_explanation_outlet(explain::explanation_outlet(std::move(worker->sender)));
  });
  ASSERT_TRUE(shared.start().has_value());

  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Ids are unique per thread and index, e.g. thread 3, iteration 7 gives "attempt-3-7".
        const std::string id = "attempt-" + std::to_string(t) + "-" + std::to_string(i);
        auto prepared = shared.prepare_attempt(
            make_envelope(id, ActionClass::kDocsWrite, path_payload("docs/" + id + ".md")));
        if (!prepared) {
          ++failures;
          continue;
        }
        // Evaluation runs inside a commit group. The decision and the group's commit error are
        // reported separately, and either one counts as a failure.
        auto [decision, commit_error] = shared.with_group_commit(
            [&](Runtime& rt) { return rt.evaluate_prepared(*prepared); });
        if (!decision || commit_error) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  // Dropping the runtime's sender lets the worker finish the queued jobs and exit, so the join
  // waits for all 200 texts to be written.
  shared.with([](Runtime& rt) { rt.set_explanation_outlet(std::nullopt); });
  worker->thread.join();  // every queued job explained
  shared.stop();

  std::vector<std::string> ids;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kPerThread; ++i) {
      ids.push_back("attempt-" + std::to_string(t) + "-" + std::to_string(i));
    }
  }
  // One model call per committed attempt: exactly 200.
  EXPECT_EQ(model->calls(), static_cast<size_t>(kAttempts));
  shared.with([&](Runtime& rt) {
    EXPECT_EQ(records_of(rt.list_decisions()).size(), static_cast<size_t>(kAttempts));
    const auto texts = rt.explanations(ids);
    EXPECT_EQ(texts.size(), static_cast<size_t>(kAttempts));
    for (const std::string& id : ids) {
      // The fake model's text for an id is "Explains <id>.", read back through the single-id path
      // for each attempt.
      EXPECT_EQ(rt.explanation(id), "Explains " + id + ".");
    }
  });
  // SQLite's integrity check returns a single "ok" row when the file is undamaged.
  EXPECT_EQ(db.raw_query("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
}

// A group's jobs wait for its commit: a group whose commit fails offers none. (A deferred
// constraint makes the commit itself fail, which only PostgreSQL can be made to do here.)
TEST(ExplanationsBesideGroupCommit, AGroupThatFailsToCommitOffersNothing) {
  store::testing::require_postgres();
  // require_postgres may skip the test or fail fatally; either way the test stops here.
  if (::testing::Test::IsSkipped() || ::testing::Test::HasFatalFailure()) return;
  store::testing::TestDatabase db(BackendKind::kPostgres);
  auto store = db.open();
  ASSERT_TRUE(store.has_value()) << store.error();
  db.raw_execute(
      "CREATE FUNCTION refuse_at_commit() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
      "'refused at commit'; END $$ LANGUAGE plpgsql;");
  // The deferred trigger fires only at commit and only for the row of attempt-late. Its insert
  // inside the group therefore succeeds, and the group's commit is what fails.
  db.raw_execute(
      "CREATE CONSTRAINT TRIGGER refuse_at_commit AFTER INSERT ON decisions DEFERRABLE "
      "INITIALLY DEFERRED FOR EACH ROW WHEN (NEW.attempt_id = 'attempt-late') EXECUTE FUNCTION "
      "refuse_at_commit();");
  SharedRuntime shared(
      Runtime(default_policy(), RuntimeConfig::default_config(), std::move(*store)));
  auto [sender, receiver] = explain::make_explanation_queue(explain::kExplanationQueueCapacity);
  shared.with([&](Runtime& rt) {
    rt.set_explanation_outlet(explain::explanation_outlet(std::move(sender)));
  });
  ASSERT_TRUE(shared.start().has_value());

  for (const char* id : {"attempt-late", "attempt-ok"}) {
    auto prepared = shared.prepare_attempt(
        make_envelope(id, ActionClass::kDocsWrite, path_payload("README.md")));
    ASSERT_TRUE(prepared.has_value());
    auto [decision, commit_error] = shared.with_group_commit(
        [&](Runtime& rt) { return rt.evaluate_prepared(*prepared); });
    // Both attempts get a decision; only attempt-late's group reports a commit error.
    ASSERT_TRUE(decision.has_value()) << id;
    EXPECT_EQ(commit_error.has_value(), std::string(id) == "attempt-late") << id;
  }
  shared.stop();
  // Clearing the outlet after stop leaves no sender, so the drain below ends once the queue is
  // empty.
  shared.with([](Runtime& rt) { rt.set_explanation_outlet(std::nullopt); });
  std::vector<std::string> offered;
  while (auto job = receiver.recv()) offered.push_back(job->attempt_id);
  EXPECT_EQ(offered, std::vector<std::string>{"attempt-ok"});
}

}  // namespace
}  // namespace quor::runtime::testing
