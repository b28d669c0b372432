/*
 * Runs the background explanation worker against a fake model and a real SQLite store. A
 * test-owned clock and a captured report list let each test check queueing, ageing, answer
 * cleaning and failure handling. The Worker fixture starts the worker with hooks for time and
 * reports, sends jobs through the bounded sender and releases the sender to end the worker. It
 * then reads "explanation:<id>" keys back from the meta table. Tests must call start or start_with
 * before send, and finish before reading results, so that the worker thread has drained its queue.
 * The last test checks the failure text builder directly.
 */
#include "explain/explain_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "store/store_testing.h"
#include "support/fake_explain_model.h"

namespace quor::explain {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using store::testing::BackendKind;
using store::testing::TestDatabase;
using test_support::FakeExplainModel;

// A worker on a fresh SQLite file, with a clock the test sets and its failure lines kept.
class Worker : public ::testing::Test {
 protected:
  // Uses a writer on a second connection to the same database file, and the shared fake model the
  // tests script and inspect.
  void start() { start_with(own_writer(), model_); }
  void start_with(ExplanationWriter write, std::shared_ptr<ExplainModel> model) {
    WorkerHooks hooks;
    // The worker thread reads the clock while the test thread moves it, hence the atomic load.
    hooks.now = [this] { return steady_clock::time_point(nanoseconds(now_ns_.load())); };
    // Reports arrive on the worker thread and are read on the test thread, so both sides take
    // mutex_.
    hooks.report = [this](const std::string& line) {
      std::lock_guard lock(mutex_);
      reports_.push_back(line);
    };
    worker_ =
        start_explain_worker(std::move(write), std::move(model), kExplanationQueueCapacity, hooks);
    // An ASSERT in a void helper only returns from start_with. The calling test then continues
    // with an empty worker_.
    ASSERT_TRUE(worker_.has_value());
  }

  // Releases the sender and waits until the worker has explained what was queued and ended.
  void finish() {
    { ExplanationSender released = std::move(worker_->sender); }
    // Dropping the only sender disconnects the queue. The worker then finishes the jobs already
    // queued and returns, which lets join finish.
    worker_->thread.join();
  }

  // created_at is taken from the fake clock at the moment the job is built. An age of 45 s makes a
  // job that is already 45 s old when sent.
  ExplanationJob job(const std::string& id, steady_clock::duration age = {}) const {
    ExplanationJob j;
    j.attempt_id = id;
    j.action_class = "docs_write";
    j.created_at = now() - age;
    return j;
  }
  // False when the queue is full or when the worker has ended, as the capacity and no-writer tests
  // show.
  bool send(ExplanationJob j) { return worker_->sender.try_send(std::move(j)); }

  steady_clock::time_point now() const {
    return steady_clock::time_point(nanoseconds(now_ns_.load()));
  }
  void advance(steady_clock::duration by) { now_ns_ += nanoseconds(by).count(); }

  // Writes on a connection of the test's own, as the gateway's writer does on the runtime's.
  ExplanationWriter own_writer() const {
    auto store = open_store();
    EXPECT_TRUE(store.has_value());
    if (!store) return {};
    auto held = std::make_shared<store::Store>(std::move(*store));
    return [held](const std::string& key, const std::string& text) {
      return held->set_meta(key, text);
    };
  }
  std::optional<store::Store> open_store() const {
    auto store = db_.open();
    if (!store) return std::nullopt;
    return std::move(*store);
  }
  // Opens a fresh connection for each read, so it sees whatever the worker has committed. A
  // missing key yields nullopt, and a read error fails the test.
  std::optional<std::string> stored(const std::string& id) const {
    auto store = open_store();
    EXPECT_TRUE(store.has_value());
    if (!store) return std::nullopt;
    auto value = store->get_meta("explanation:" + id);
    EXPECT_TRUE(value.has_value()) << value.error();
    return value ? *value : std::nullopt;
  }
  // Lists every explanation key in sorted order, which shows that empty answers wrote no row at
  // all.
  std::vector<std::string> explained_keys() const {
    return db_.raw_query("SELECT k FROM meta WHERE k LIKE 'explanation:%' ORDER BY k");
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

  TestDatabase db_{BackendKind::kSqlite};
  std::shared_ptr<FakeExplainModel> model_ = std::make_shared<FakeExplainModel>();
  std::optional<ExplainWorker> worker_;
  // The clock starts at 1000 s rather than zero; advance() adds to it.
  std::atomic<int64_t> now_ns_{nanoseconds(seconds(1000)).count()};
  std::mutex mutex_;
  std::vector<std::string> reports_;
};

// The first job is taken off the queue and held inside the model, so all 16 queue slots are free.
// Sixteen more fit and the seventeenth is refused. Ids are zero-padded to two digits so the seen
// order matches the sent order.
TEST_F(Worker, SixteenWaitBehindAHeldCallAndTheSeventeenthIsDropped) {
  start();
  model_->hold();
  ASSERT_TRUE(send(job("attempt-00")));
  model_->wait_for_calls(1);  // the worker is inside the model; the queue is empty
  std::vector<std::string> expected = {"attempt-00"};
  for (int i = 1; i <= 16; ++i) {
    const std::string id = (i < 10 ? "attempt-0" : "attempt-") + std::to_string(i);
    EXPECT_TRUE(send(job(id))) << id;
    expected.push_back(id);
  }
  EXPECT_FALSE(send(job("attempt-17")));
  model_->release();
  finish();

  EXPECT_EQ(model_->seen(), expected);
  // Unless scripted, the fake model answers "Explains <id>.", and that sentence is stored
  // unchanged.
  for (const std::string& id : expected) EXPECT_EQ(stored(id), "Explains " + id + ".");
  EXPECT_EQ(stored("attempt-17"), std::nullopt);
  EXPECT_TRUE(reports().empty());
}

// The limit is 45 s and an age of exactly 45 s passes. "slow" and "waited" are created at 1000 s,
// and the clock moves to 1046 s while "slow" is held. "waited" is therefore 46 s old when dequeued
// and is dropped. "at-limit" is 45 s old and kept, while "over-limit" is 45 s plus 1 ns old and
// dropped. "slow" is kept because its age was checked at 0 s, before generation began.
TEST_F(Worker, AgeIsMeasuredOnceAtDequeueAndTheLimitIsStrict) {
  start();
  // A held call lets its own job grow old while the jobs behind it wait in the queue.
  model_->hold();
  ASSERT_TRUE(send(job("slow")));
  model_->wait_for_calls(1);
  ASSERT_TRUE(send(job("waited")));
  advance(seconds(46));
  ASSERT_TRUE(send(job("at-limit", seconds(45))));
  ASSERT_TRUE(send(job("over-limit", seconds(45) + nanoseconds(1))));
  model_->release();
  finish();

  EXPECT_EQ(model_->seen(), (std::vector<std::string>{"slow", "at-limit"}));
  EXPECT_EQ(stored("slow"), "Explains slow.");  // generation time does not count
  EXPECT_EQ(stored("waited"), std::nullopt);
  EXPECT_EQ(stored("at-limit"), "Explains at-limit.");
  EXPECT_EQ(stored("over-limit"), std::nullopt);
}

// Scripted answers show the cleaning. A leading "Sure:" and surrounding quotes are removed and
// only the first sentence is kept. An answer that is missing, empty or left with nothing after
// cleaning stores no row. The unbroken digit run and the token-like word become "[redacted]",
// while the space-separated digits stay.
TEST_F(Worker, AnswersAreCleanedAndRedactedAndEmptyOnesStoreNothing) {
  const struct {
    const char* id;
    std::optional<std::string> answer;
    std::optional<std::string> stored;
  } kCases[] = {
      {"preamble", "Sure: \"x. More.\"", "x."},
      {"only-quotes", "\" \"\"\n", std::nullopt},
      {"no-answer", std::nullopt, std::nullopt},
      {"empty-answer", "", std::nullopt},
      {"card", "It charges 4111 1111 1111 1111 to card 4111111111111111.",
       "It charges 4111 1111 1111 1111 to card [redacted]"},
      {"token", "Sure: It stores AKIA1234567890ABCDEFGHIJ in the config.",
       "It stores [redacted] in the config."},
  };
  // Answers are scripted before start so no job can reach the model first.
  for (const auto& c : kCases) model_->script(c.id, c.answer);
  start();
  for (const auto& c : kCases) ASSERT_TRUE(send(job(c.id)));
  finish();
  for (const auto& c : kCases) EXPECT_EQ(stored(c.id), c.stored) << c.id;
  EXPECT_EQ(explained_keys(), (std::vector<std::string>{"explanation:card", "explanation:preamble",
                                                        "explanation:token"}));
}

// The second answer is scripted while the first call is still held, so only the second call sees
// it. The later write replaces the earlier text under the same key.
TEST_F(Worker, TheSameAttemptTwiceKeepsTheLaterText) {
  start();
  model_->hold();
  ASSERT_TRUE(send(job("again")));
  model_->wait_for_calls(1);
  model_->script("again", "The second answer.");
  ASSERT_TRUE(send(job("again")));
  model_->release();
  finish();
  EXPECT_EQ(model_->calls(), 2u);
  EXPECT_EQ(stored("again"), "The second answer.");
}

// An exception from the model is reported as one line and the job stores nothing. The worker goes
// on to the next job. The second error quotes a value from the job's payload, so its text is
// replaced by the withheld notice.
TEST_F(Worker, AThrowIsReportedWithoutQuotingTheAttemptAndTheNextJobFollows) {
  model_->throw_for("attempt-1", "model broke");
  model_->throw_for("attempt-2", "cannot encode token 'hunter2-secret'");
  start();
  ASSERT_TRUE(send(job("attempt-1")));
  ExplanationJob quoting = job("attempt-2");
  quoting.payload_text = R"({"password":"hunter2-secret"})";
  ASSERT_TRUE(send(std::move(quoting)));
  ASSERT_TRUE(send(job("attempt-3")));
  finish();

  EXPECT_EQ(reports(), (std::vector<std::string>{
                           "explanation failed for attempt-1: model broke",
                           "explanation failed for attempt-2: error text withheld (it quotes "
                           "the attempt)",
                       }));
  EXPECT_EQ(stored("attempt-1"), std::nullopt);
  EXPECT_EQ(stored("attempt-3"), "Explains attempt-3.");
}

// With either part missing, the worker thread returns at once although the sender is still held.
// The sender then reads as disconnected and refuses jobs. worker_.reset clears the fixture before
// the next case starts again.
TEST_F(Worker, WithoutAWriterOrAModelTheWorkerEndsSilentlyAndOffersAreRefused) {
  const struct {
    const char* name;
    bool writer;
    bool model;
  } kCases[] = {{"no writer", false, true}, {"no model", true, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    start_with(c.writer ? own_writer() : ExplanationWriter(), c.model ? model_ : nullptr);
    worker_->thread.join();  // ends on its own: the sender is still held
    EXPECT_FALSE(worker_->sender.connected());
    EXPECT_FALSE(send(job("late")));
    worker_.reset();
  }
  EXPECT_EQ(model_->calls(), 0u);
  EXPECT_TRUE(reports().empty());
}

TEST_F(Worker, AFailedWriteIsIgnored) {
  // Opening the store first creates the meta table, which the trigger must attach to.
  ASSERT_TRUE(open_store().has_value());  // creates the tables
  // The trigger aborts the insert for one key only. The next job still stores, and no report line
  // is written for the refused write.
  db_.raw_execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON meta WHEN NEW.k = 'explanation:refused' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  start();
  ASSERT_TRUE(send(job("refused")));
  ASSERT_TRUE(send(job("kept")));
  finish();
  EXPECT_EQ(stored("refused"), std::nullopt);
  EXPECT_EQ(stored("kept"), "Explains kept.");
  EXPECT_TRUE(reports().empty());
}

TEST_F(Worker, RunsOnAThreadNamedZoltExplain) {
  start();
  ASSERT_TRUE(send(job("named")));
  finish();
  EXPECT_EQ(model_->thread_name(), "zolt-explain");
}

// printable_failure keeps the error text unless it contains some piece of the job's payload, old
// text, command, typed text or answer, even a four-character fragment. In that case the withheld
// notice is returned instead. Card-like digit runs are redacted in place. Text over 200 characters
// is cut to 200 and an ellipsis is added, so 300 'e's become 200 'e's plus "…".
TEST(PrintableFailure, NeverQuotesTheAttempt) {
  ExplanationJob job;
  job.attempt_id = "attempt-1";
  job.payload_text = R"({"token":"s3cr3t-value","path":"src/secret_file.rs"})";
  job.old_text = "before-text-here";
  job.command = "deploy --prod";
  job.ui = UiAction{"typed into", "Password field", "typed-secret"};
  job.paths = {"src/secret_file.rs"};
  const std::string withheld = "error text withheld (it quotes the attempt)";
  const std::string long_text(300, 'e');
  const struct {
    const char* name;
    std::string what;
    std::optional<std::string> answer;
    std::string expected;
  } kCases[] = {
      {"own text", "std::bad_alloc", std::nullopt, "std::bad_alloc"},
      {"payload", "bad value s3cr3t-value", std::nullopt, withheld},
      {"old text", "no: before-text", std::nullopt, withheld},
      {"command", "failed: deploy --", std::nullopt, withheld},
      {"typed text", "typed-secret", std::nullopt, withheld},
      {"answer", "cannot store The answer here", "The answer here.", withheld},
      {"short text inside the payload", "s3cr", std::nullopt, withheld},
      {"card number", "card 4111111111111111 refused", std::nullopt, "card [redacted] refused"},
      {"long text cut", long_text, std::nullopt, std::string(200, 'e') + "\u2026"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(printable_failure(c.what, job, c.answer), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace quor::explain
