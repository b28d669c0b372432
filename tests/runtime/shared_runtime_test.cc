#include "runtime/shared_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "explain/explanation_outlet.h"
#include "runtime/fault_testing.h"
#include "runtime/group_commit_testing.h"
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

// What each decision submitted through the group commit got: nothing when it was answered as
// stored, else its error text.
using Outcomes = std::map<std::string, std::optional<std::string>>;

std::optional<std::string> outcome_of(
    const std::pair<RuntimeResult<records::GatewayDecision>, std::optional<store::Error>>& answer) {
  const auto& [decision, commit_error] = answer;
  if (!decision) return decision.error().to_string();
  if (commit_error) return commit_error->message;
  return std::nullopt;
}

records::CanonicalActionEnvelope read_attempt(const std::string& id) {
  return make_envelope(id, records::ActionClass::kReadFiles, path_payload("src/" + id + ".py"));
}

// The receipts of the database form one chain: each links to a stored receipt (or is the
// first), no two link to the same one, and the head names a stored receipt.
void expect_linear_chain(const store::testing::TestDatabase& db) {
  const auto digests = db.raw_query("SELECT digest FROM receipts");
  const std::set<std::string> stored(digests.begin(), digests.end());
  std::set<std::string> previous;
  for (const std::string& json : db.raw_query("SELECT json FROM receipts")) {
    auto chain = records::ReceiptChain::from_json(json);
    ASSERT_TRUE(chain.has_value());
    const std::string link = chain->previous_receipt_digest.value_or("<first>");
    EXPECT_TRUE(link == "<first>" || stored.contains(link)) << "a link to a rolled back receipt";
    EXPECT_TRUE(previous.insert(link).second) << "two receipts link to " << link;
  }
  const auto head = db.raw_query("SELECT v FROM meta WHERE k = 'previous_receipt_digest'");
  ASSERT_EQ(head.size(), 1u);
  EXPECT_TRUE(stored.contains(head[0]));
}

// A first decision that holds the committer until release(): the decisions queued meanwhile form
// the next group, in the order they were queued. Constructed once the committer runs it.
class CommitterHold {
 public:
  CommitterHold(const SharedRuntime& runtime, std::string id)
      : thread_([this, &runtime, id = std::move(id)] {
          auto outcome = outcome_of(runtime.with_group_commit([&](Runtime& rt) {
            if (!running_.exchange(true)) running_.notify_all();
            held_.wait();
            return rt.evaluate_attempt(read_attempt(id));
          }));
          EXPECT_FALSE(outcome.has_value()) << outcome.value_or("");
        }) {
    running_.wait(false);
  }
  void release() {
    held_.count_down();
    thread_.join();
  }

 private:
  std::atomic<bool> running_{false};
  std::latch held_{1};
  std::thread thread_;
};

class GroupCommit : public RuntimeOnBackend {
 protected:
  SharedRuntime shared() {
    SharedRuntime runtime(std::move(*runtime_));
    runtime_.reset();
    return runtime;
  }
};

// A decision whose last write the database refuses fails alone: the rows it wrote before (its
// receipt, the chain head, its envelope) are undone with it, and every other decision of its
// group is stored and answered, on a chain without a gap. Twice: with the group reading every
// piece's inputs at once (the refusal is then met by the commit), and with each piece in a
// project of its own reading for itself (met by the next piece's read).
TEST_P(GroupCommit, ADecisionRefusedByTheDatabaseIsUndoneAloneInItsGroup) {
  refuse_writes(db(), "decisions", "attempt_id", "%-5");
  SharedRuntime runtime = shared();
  ASSERT_TRUE(runtime.start().has_value());
  for (const bool prefetched : {true, false}) {
    SCOPED_TRACE(prefetched ? "inputs read by the group" : "inputs read by each piece");
    const std::string prefix = prefetched ? "g" : "p";
    std::mutex mutex;
    Outcomes outcomes;
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 10; ++i) {
          const std::string id = prefix + std::to_string(t) + "-" + std::to_string(i);
          auto envelope =
              make_envelope(id, records::ActionClass::kReadFiles, path_payload("src/a.py"),
                            prefetched ? "acme/app" : "acme/" + id);
          auto attempt = runtime.prepare_attempt(std::move(envelope));
          ASSERT_TRUE(attempt.has_value());
          std::optional<EvaluationKey> reads;
          if (prefetched) reads = EvaluationKey::of(*attempt);
          auto outcome = outcome_of(runtime.with_group_commit(
              [&](Runtime& rt) { return rt.evaluate_prepared(*attempt); }, reads));
          std::lock_guard lock(mutex);
          outcomes.emplace(id, std::move(outcome));
        }
      });
    }
    for (auto& thread : threads) thread.join();

    for (const auto& [id, failure] : outcomes) {
      if (id.ends_with("-5")) {
        ASSERT_TRUE(failure.has_value()) << id;
        EXPECT_NE(failure->find(kRefusedText), std::string::npos) << *failure;
      } else {
        EXPECT_FALSE(failure.has_value()) << id << ": " << failure.value_or("");
      }
    }
    EXPECT_EQ(
        db().raw_query("SELECT attempt_id FROM decisions WHERE attempt_id LIKE '" + prefix + "%'")
            .size(),
        72u);
    for (const char* table : {"decisions", "envelopes", "receipts"}) {
      EXPECT_TRUE(db().raw_query(std::string("SELECT attempt_id FROM ") + table +
                                 " WHERE attempt_id LIKE '%-5'")
                      .empty())
          << table;
    }
  }
  runtime.stop();
  EXPECT_EQ(db().raw_query("SELECT digest FROM receipts").size(), 144u);
  expect_linear_chain(db());
}

// The refusal of one decision is met while the next one undoes a scope of its own (a step
// that wrote and then failed): that undo, the next decision's run again and the rest of the
// group go on as if only the refused decision had been there.
TEST_P(GroupCommit, ARefusalMetWhileTheNextDecisionUndoesAScopeOfItsOwn) {
  refuse_writes(db(), "decisions", "attempt_id", "u-refused");
  SharedRuntime runtime = shared();
  ASSERT_TRUE(runtime.start().has_value());
  CommitterHold hold(runtime, "u-first");
  std::optional<std::string> refused;
  std::thread refused_thread([&] {
    refused = outcome_of(runtime.with_group_commit(
        [](Runtime& rt) { return rt.evaluate_attempt(read_attempt("u-refused")); }));
  });
  wait_until_queued(runtime, 1);
  int runs = 0;
  std::optional<std::string> after;
  std::thread after_thread([&] {
    after = outcome_of(runtime.with_group_commit([&](Runtime& rt) {
      ++runs;
      auto step = rt.transaction([&]() -> RuntimeResult<void> {
        if (auto ok = rt.store().set_meta("u-scratch", "x"); !ok) {
          return std::unexpected(RuntimeError::store(ok.error().message));
        }
        return std::unexpected(RuntimeError::serialization("the step fails"));
      });
      EXPECT_FALSE(step.has_value());
      return rt.evaluate_attempt(read_attempt("u-after"));
    }));
  });
  wait_until_queued(runtime, 2);
  hold.release();
  refused_thread.join();
  after_thread.join();
  runtime.stop();

  ASSERT_TRUE(refused.has_value());
  EXPECT_NE(refused->find(kRefusedText), std::string::npos) << *refused;
  EXPECT_FALSE(after.has_value()) << after.value_or("");
  if (GetParam() == BackendKind::kPostgres) {
    EXPECT_EQ(runs, 2) << "run again after the undo";
  }
  EXPECT_EQ(db().raw_query("SELECT attempt_id FROM decisions ORDER BY attempt_id"),
            (std::vector<std::string>{"u-after", "u-first"}));
  EXPECT_TRUE(db().raw_query("SELECT v FROM meta WHERE k = 'u-scratch'").empty());
  expect_linear_chain(db());
}

// The database connection breaks in the middle of a group: every decision of that group fails
// with the store's text (none is answered as stored that is not), and the next group reconnects
// and goes on.
TEST_P(GroupCommit, ABrokenConnectionFailsItsWholeGroupAndTheNextGoesOn) {
  if (GetParam() != BackendKind::kPostgres) GTEST_SKIP() << "a connection to break";
  SharedRuntime runtime = shared();
  ASSERT_TRUE(runtime.start().has_value());

  CommitterHold hold(runtime, "b-first");
  std::mutex mutex;
  Outcomes outcomes;
  std::vector<std::thread> threads;
  constexpr int kPieces = 9;
  constexpr int kBreaker = 4;
  for (int i = 0; i < kPieces; ++i) {
    threads.emplace_back([&, i] {
      const std::string id = "b-" + std::to_string(i);
      auto outcome = outcome_of(runtime.with_group_commit([&](Runtime& rt) {
        if (i == kBreaker) {
          // The server ends the runtime's connections: every one this test process opened.
          db().raw_execute("SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE " +
                           store::testing::sessions_of_process());
        }
        return rt.evaluate_attempt(read_attempt(id));
      }));
      std::lock_guard lock(mutex);
      outcomes.emplace(id, std::move(outcome));
    });
    wait_until_queued(runtime, static_cast<size_t>(i) + 1);
  }
  hold.release();
  for (auto& thread : threads) thread.join();

  const auto rows = db().raw_query("SELECT attempt_id FROM decisions");
  const std::set<std::string> stored(rows.begin(), rows.end());
  EXPECT_TRUE(stored.contains("b-first"));
  std::set<std::string> failure_texts;
  for (int i = 0; i < kPieces; ++i) {
    const std::string id = "b-" + std::to_string(i);
    const auto& failure = outcomes.at(id);
    // All queued behind the first piece: one group, which the break fails as a whole.
    EXPECT_TRUE(failure.has_value()) << id;
    EXPECT_FALSE(stored.contains(id)) << id;
    if (failure) failure_texts.insert(*failure);
  }
  EXPECT_EQ(failure_texts.size(), 1u) << "one text, the store's, for the whole group";
  for (const std::string& text : failure_texts) EXPECT_FALSE(text.empty());

  auto later = outcome_of(runtime.with_group_commit(
      [](Runtime& rt) { return rt.evaluate_attempt(read_attempt("b-later")); }));
  EXPECT_FALSE(later.has_value()) << later.value_or("");
  runtime.stop();
  expect_linear_chain(db());
}

// Another gateway on the same database appends to the chain after a group read the head and
// before it moved it (this gateway's lock was lost without its knowing): the whole group fails,
// none of its decisions stored nor answered as stored, each with the store's text, and the head
// stays the other gateway's. The next group reads the head anew and goes on from it: one chain.
// (An SQLite write transaction keeps every other writer out: the head cannot move under it.)
TEST_P(GroupCommit, AHeadMovedByAnotherGatewayFailsItsWholeGroup) {
  if (GetParam() != BackendKind::kPostgres) GTEST_SKIP() << "no other writer inside a group";
  auto other_store = db().open();
  ASSERT_TRUE(other_store.has_value()) << other_store.error();
  Runtime other(default_policy(), RuntimeConfig::default_config(), std::move(*other_store));
  SharedRuntime runtime = shared();
  ASSERT_TRUE(runtime.start().has_value());

  CommitterHold hold(runtime, "m-first");
  std::mutex mutex;
  Outcomes outcomes;
  std::vector<std::thread> threads;
  constexpr int kPieces = 5;
  for (int i = 0; i < kPieces; ++i) {
    threads.emplace_back([&, i] {
      const std::string id = "m-" + std::to_string(i);
      auto attempt = runtime.prepare_attempt(read_attempt(id));
      ASSERT_TRUE(attempt.has_value());
      // The group reads every piece's inputs, the head among them, before its first piece.
      auto outcome = outcome_of(runtime.with_group_commit(
          [&](Runtime& rt) {
            if (i == 0) {
              EXPECT_TRUE(other.evaluate_attempt(read_attempt("m-other")).has_value());
            }
            return rt.evaluate_prepared(*attempt);
          },
          EvaluationKey::of(*attempt)));
      std::lock_guard lock(mutex);
      outcomes.emplace(id, std::move(outcome));
    });
    wait_until_queued(runtime, static_cast<size_t>(i) + 1);
  }
  hold.release();
  for (auto& thread : threads) thread.join();

  for (const auto& [id, failure] : outcomes) {
    EXPECT_EQ(failure, std::string(store::kChainHeadMovedText)) << id;
  }
  EXPECT_EQ(db().raw_query("SELECT attempt_id FROM decisions ORDER BY attempt_id"),
            (std::vector<std::string>{"m-first", "m-other"}));
  EXPECT_EQ(db().raw_query("SELECT count(*) FROM receipts WHERE attempt_id LIKE 'm-_'"),
            std::vector<std::string>{"0"});
  EXPECT_EQ(runtime.writes_stopped(), std::nullopt) << "no lock of its own to take again";

  auto later = outcome_of(runtime.with_group_commit(
      [](Runtime& rt) { return rt.evaluate_attempt(read_attempt("m-later")); }));
  EXPECT_FALSE(later.has_value()) << later.value_or("");
  runtime.stop();
  expect_linear_chain(db());
}

// Writes whose failure the caller ignores, as a hook's marks and heartbeat: inside a group the
// database may refuse them only after later statements were sent. The refused scope alone is
// undone (all its marks), and the decisions around it are stored as if nothing had happened.
TEST_P(GroupCommit, ARefusedBestEffortScopeIsUndoneAloneAndTheDecisionGoesOn) {
  refuse_writes(db(), "meta", "k", "hook_write:%refused.rs");
  SharedRuntime runtime = shared();
  ASSERT_TRUE(runtime.start().has_value());
  std::mutex mutex;
  Outcomes outcomes;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        const std::string id = "h" + std::to_string(t) + "-" + std::to_string(i);
        const std::string file = i % 2 == 0 ? id + "-refused.rs" : id + ".rs";
        auto outcome = outcome_of(runtime.with_group_commit([&](Runtime& rt) {
          rt.best_effort([&] {
            return rt.capture().record_connector_heartbeat("cursor_hook", std::nullopt, id);
          });
          rt.best_effort([&] {
            return rt.capture().mark_hook_writes({"src/" + id + "-first.rs", file});
          });
          return rt.evaluate_attempt(read_attempt(id));
        }));
        std::lock_guard lock(mutex);
        outcomes.emplace(id, std::move(outcome));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  runtime.stop();

  for (const auto& [id, failure] : outcomes) {
    EXPECT_FALSE(failure.has_value()) << id << ": " << failure.value_or("");
  }
  EXPECT_EQ(db().raw_query("SELECT attempt_id FROM decisions").size(), 32u);
  // Only the scopes without a refused mark kept their marks, both of them.
  const auto marks = db().raw_query("SELECT k FROM meta WHERE k LIKE 'hook_write:%'");
  const std::set<std::string> marked(marks.begin(), marks.end());
  EXPECT_EQ(marked.size(), 32u);
  for (const auto& [id, failure] : outcomes) {
    const bool refused = (id.back() - '0') % 2 == 0;
    EXPECT_EQ(marked.contains("hook_write:src/" + id + "-first.rs"), !refused) << id;
  }
  EXPECT_EQ(db().raw_query("SELECT k FROM meta WHERE k LIKE 'connector_heartbeat:%'").size(), 1u);
  expect_linear_chain(db());
}

// Heartbeats recorded in one group: each connector's last one is what the group stores, a
// piece reads the one it recorded, one refused by the database leaves the others, and a
// heartbeat stands whatever became of its call's attempt (here a decision undone in the group,
// which on PostgreSQL also runs the pieces after it again).
TEST_P(GroupCommit, AGroupStoresEachConnectorsLastHeartbeat) {
  refuse_writes(db(), "meta", "k", "connector_heartbeat:refused_hook");
  refuse_writes(db(), "decisions", "attempt_id", "b-refused");
  SharedRuntime runtime = shared();
  ASSERT_TRUE(runtime.start().has_value());
  CommitterHold hold(runtime, "b-first");
  struct Call {
    std::string id;
    std::string connector;
  };
  const std::vector<Call> calls = {{"b-1", "cursor_hook"},     {"b-2", "refused_hook"},
                                   {"b-refused", "claude_hook"}, {"b-3", "cursor_hook"},
                                   {"b-4", "refused_hook"},    {"b-5", "cursor_hook"}};
  std::mutex mutex;
  Outcomes outcomes;
  std::vector<std::thread> threads;
  for (size_t i = 0; i < calls.size(); ++i) {
    threads.emplace_back([&, call = calls[i]] {
      auto outcome = outcome_of(runtime.with_group_commit([&](Runtime& rt) {
        rt.best_effort([&] {
          return rt.capture().record_connector_heartbeat(call.connector, std::nullopt, call.id);
        });
        const auto seen = rt.capture().connector_heartbeat(call.connector);
        EXPECT_TRUE(seen && seen->value("agent_id", "") == call.id) << call.id;
        return rt.evaluate_attempt(read_attempt(call.id));
      }));
      std::lock_guard lock(mutex);
      outcomes.emplace(call.id, std::move(outcome));
    });
    wait_until_queued(runtime, i + 1);
  }
  hold.release();
  for (auto& thread : threads) thread.join();
  runtime.stop();

  for (const auto& [id, failure] : outcomes) {
    EXPECT_EQ(failure.has_value(), id == "b-refused") << id << ": " << failure.value_or("");
  }
  const auto agent_of = [&](const std::string& connector) {
    const auto rows =
        db().raw_query("SELECT v FROM meta WHERE k = 'connector_heartbeat:" + connector + "'");
    if (rows.size() != 1) return std::string("rows: ") + std::to_string(rows.size());
    auto heartbeat = canonical::Json::parse(rows[0]);
    return heartbeat["agent_id"].get<std::string>();
  };
  EXPECT_EQ(agent_of("cursor_hook"), "b-5");
  EXPECT_EQ(agent_of("claude_hook"), "b-refused");
  EXPECT_EQ(agent_of("refused_hook"), "rows: 0");
  EXPECT_EQ(db().raw_query("SELECT attempt_id FROM decisions ORDER BY attempt_id"),
            (std::vector<std::string>{"b-1", "b-2", "b-3", "b-4", "b-5", "b-first"}));
  expect_linear_chain(db());
}

// The decisions of one group, one of them refused by the database after the next was already
// sent: only the stored ones offer an explanation, each once, once their group committed.
TEST_P(GroupCommit, ADecisionUndoneInItsGroupOffersNoExplanation) {
  refuse_writes(db(), "decisions", "attempt_id", "x-3");
  auto [sender, receiver] = explain::make_explanation_queue(explain::kExplanationQueueCapacity);
  SharedRuntime runtime = shared();
  runtime.with([&](Runtime& rt) {
    rt.set_explanation_outlet(explain::explanation_outlet(std::move(sender)));
  });
  ASSERT_TRUE(runtime.start().has_value());

  CommitterHold hold(runtime, "x-first");
  std::mutex mutex;
  Outcomes outcomes;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      const std::string id = "x-" + std::to_string(i);
      auto outcome = outcome_of(runtime.with_group_commit(
          [&](Runtime& rt) { return rt.evaluate_attempt(read_attempt(id)); }));
      std::lock_guard lock(mutex);
      outcomes.emplace(id, std::move(outcome));
    });
  }
  wait_until_queued(runtime, 6);
  hold.release();
  for (auto& thread : threads) thread.join();
  runtime.stop();
  runtime.with([](Runtime& rt) { rt.set_explanation_outlet(std::nullopt); });

  std::set<std::string> expected{"x-first"};
  for (const auto& [id, failure] : outcomes) {
    EXPECT_EQ(failure.has_value(), id == "x-3") << id << ": " << failure.value_or("");
    if (!failure) expected.insert(id);
  }
  std::multiset<std::string> offered;
  while (auto job = receiver.recv()) offered.insert(job->attempt_id);
  EXPECT_EQ(offered, std::multiset<std::string>(expected.begin(), expected.end()));
  expect_linear_chain(db());
}

INSTANTIATE_TEST_SUITE_P(Backends, GroupCommit,
                         ::testing::Values(BackendKind::kSqlite, BackendKind::kPostgres),
                         backend_param_name);
}  // namespace
}  // namespace quor::runtime::testing
