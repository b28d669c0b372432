// Start-up with explanations, in process: the lines printed, the model loaded only when asked
// for and only with the SQLite store, and the worker writing on the runtime's connection.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "main/config.h"
#include "main/config_testing.h"
#include "main/gateway.h"
#include "runtime/runtime_testing.h"
#include "store/store_testing.h"
#include "support/fake_explain_model.h"
#include "support/http_client.h"

namespace quor::main {
namespace {

using test_config::Variables;

// The tests expect kLoading followed by exactly one of these two lines, compared byte for byte, so
// a change to the gateway's wording must be made here too.
constexpr std::string_view kLoading =
    "Loading the local explanation model (first run downloads it)...\n";
constexpr std::string_view kUnavailable =
    "Explanations unavailable; decisions keep their standard reason.\n";
constexpr std::string_view kOn = "Plain-English explanations are on (written in the background).\n";

// The lines start-up prints, caught in memory.
class CapturedOutput {
 public:
  // buffer_ and size_ are declared before file_, so their default initializers run before
  // open_memstream stores into them; in the other order the stream's pointer and size would be
  // reset to nullptr and zero afterwards.
  CapturedOutput() : file_(open_memstream(&buffer_, &size_)) {}
  // Closing comes first because the stream may still reallocate buffer_ until it is closed; after
  // fclose the caller owns the buffer and must free it.
  ~CapturedOutput() {
    std::fclose(file_);
    std::free(buffer_);
  }
  // A copy would close the same stream and free the same buffer twice.
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;

  std::FILE* file() const { return file_; }
  // open_memstream updates buffer_ and size_ only on a flush or close, so the flush is needed
  // before reading them; the text is copied because a later write may move the buffer.
  std::string text() {
    std::fflush(file_);
    return std::string(buffer_, size_);
  }

 private:
  char* buffer_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

// A loader that counts its calls and gives `model` (nothing: the load failed).
struct CountingLoader {
  // A null model means the load failed, and start-up then prints kUnavailable.
  std::shared_ptr<explain::ExplainModel> model;
  int calls = 0;

  // The hook captures this, so the loader must stay alive for as long as the gateway can call the
  // hook.
  StartupHooks hooks(std::FILE* out) {
    StartupHooks h;
    h.load_explain_model = [this] {
      ++calls;
      return model;
    };
    h.out = out;
    return h;
  }
};

using test_config::config_of;

class ExplainStartup : public ::testing::Test {
 protected:
  // A null explain leaves QUOR_EXPLAIN unset, which is a separate case from the empty string. PORT
  // 0 and a database under the fixture's temporary folder keep each test apart.
  Variables sqlite_with(const char* explain) const {
    Variables v = {{"QUOR_GATEWAY_DB", dir_.path() + "/db/zolt.sqlite"}, {"PORT", "0"}};
    if (explain) v["QUOR_EXPLAIN"] = explain;
    return v;
  }
  store::testing::TempDir dir_;
};

TEST_F(ExplainStartup, TheFlagTurnsTheModelOnOnlyForOneOrTrue) {
  const struct {
    const char* value;  // nullptr: unset
    bool loads;
  } kCases[] = {
      {"1", true},   {"TRUE", true}, {"True", true},   {"true", true},
      {" 1", false}, {"1 ", false},  {"yes", false},   {"on", false},
      {"0", false},  {"", false},    {nullptr, false},
  };
  // Every case opens a new gateway on the same database path; the one from the previous case is
  // destroyed at the end of its iteration.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : "unset");
    CapturedOutput out;
    CountingLoader loader;
    auto gateway = Gateway::open(config_of(sqlite_with(c.value)), loader.hooks(out.file()));
    ASSERT_TRUE(gateway.has_value()) << gateway.error().diagnostic;
    // When the flag loads the model, the loader runs exactly once; its null model then gives the
    // unavailable line, never kOn.
    EXPECT_EQ(loader.calls, c.loads ? 1 : 0);
    EXPECT_EQ(out.text(), c.loads ? std::string(kLoading) + std::string(kUnavailable) : "");
  }
}

TEST_F(ExplainStartup, WithoutAModelBothLinesArePrintedAndTheGatewayServes) {
  CapturedOutput out;
  CountingLoader loader;
  auto gateway = Gateway::open(config_of(sqlite_with("1")), loader.hooks(out.file()));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().diagnostic;
  EXPECT_EQ(out.text(), std::string(kLoading) + std::string(kUnavailable));
  // Without a model the runtime reports explanations off, yet the gateway still opens and serves.
  EXPECT_FALSE((*gateway)->services().runtime.with(
      [](runtime::Runtime& rt) { return rt.explanations_enabled(); }));

  // serve runs on its own thread; stop must come before join, or join waits forever.
  ASSERT_TRUE((*gateway)->listen().has_value());
  std::thread server([&] { (*gateway)->serve(); });
  auto health = test_support::fetch((*gateway)->port(), "GET", "/healthz");
  (*gateway)->stop();
  server.join();
  // The health answer is checked only after the join, because an ASSERT failing earlier would
  // leave a joinable thread behind, and destroying that ends the process.
  ASSERT_TRUE(health.has_value());
  EXPECT_EQ(health->status, 200);
}

TEST_F(ExplainStartup, AModelStartsTheWorkerOnTheSameDatabase) {
  CapturedOutput out;
  auto model = std::make_shared<test_support::FakeExplainModel>();
  CountingLoader loader{model};
  auto gateway = Gateway::open(config_of(sqlite_with("true")), loader.hooks(out.file()));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().diagnostic;
  EXPECT_EQ(out.text(), std::string(kLoading) + std::string(kOn));
  const runtime::SharedRuntime& shared = (*gateway)->services().runtime;
  EXPECT_TRUE(shared.with([](runtime::Runtime& rt) { return rt.explanations_enabled(); }));

  // Two docs writes are decided, and each one queues an explanation job for the worker.
  for (const char* id : {"attempt-1", "attempt-2"}) {
    auto decision = shared.with([&](runtime::Runtime& rt) {
      return rt.evaluate_attempt(runtime::testing::make_envelope(
          id, records::ActionClass::kDocsWrite, runtime::testing::path_payload("README.md")));
    });
    ASSERT_TRUE(decision.has_value()) << decision.error().to_string();
  }
  (*gateway)->stop_explanations();  // returns once the queued jobs are explained

  // The fake model reports the thread that ran it, which must be the worker named zolt-explain.
  EXPECT_EQ(model->thread_name(), "zolt-explain");
  shared.with([](runtime::Runtime& rt) {
    // After stop_explanations the runtime reports them off again.
    EXPECT_FALSE(rt.explanations_enabled());
    EXPECT_EQ(rt.explanation("attempt-1"), "Explains attempt-1.");
    // The batch lookup returns only the ids that have an explanation; attempt-3 was never decided,
    // so it is absent rather than empty.
    EXPECT_EQ(rt.explanations({"attempt-1", "attempt-2", "attempt-3"}),
              (std::map<std::string, std::string>{{"attempt-1", "Explains attempt-1."},
                                                  {"attempt-2", "Explains attempt-2."}}));
  });
}

// The threads of this process named `name` (/proc/self/task/*/comm).
size_t threads_named(const std::string& name) {
  size_t count = 0;
  // Each entry is one thread. Linux keeps up to 15 characters of a thread name in comm:
  // "quor-checkpoint" is exactly 15 and "zolt-explain" is 12, so both compare whole.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  return count;
}

// The worker writes on the runtime's connection: the store's checkpointer is the only one.
TEST_F(ExplainStartup, TheWorkerHasNoCheckpointerOfItsOwn) {
  CapturedOutput out;
  CountingLoader loader{std::make_shared<test_support::FakeExplainModel>()};
  auto gateway = Gateway::open(config_of(sqlite_with("1")), loader.hooks(out.file()));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().diagnostic;
  const runtime::SharedRuntime& shared = (*gateway)->services().runtime;
  ASSERT_TRUE(shared
                  .with([](runtime::Runtime& rt) {
                    return rt.evaluate_attempt(runtime::testing::make_envelope(
                        "attempt-1", records::ActionClass::kDocsWrite,
                        runtime::testing::path_payload("README.md")));
                  })
                  .has_value());
  const auto explained = [&shared] {
    return shared.with([](runtime::Runtime& rt) { return rt.explanation("attempt-1"); });
  };
  // Threads name themselves once running: wait until the explanation is written and both names
  // show (a generous ceiling, not a timing bound).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The loop ends once the explanation and both thread names are seen, or at the deadline; the
  // checks below then decide the test.
  while (std::chrono::steady_clock::now() < give_up &&
         (!explained() || threads_named("zolt-explain") == 0 ||
          threads_named("quor-checkpoint") == 0)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(explained(), "Explains attempt-1.");
  // Exactly one of each: a second quor-checkpoint would mean the worker opened a connection of its
  // own.
  EXPECT_EQ(threads_named("zolt-explain"), 1u);
  EXPECT_EQ(threads_named("quor-checkpoint"), 1u);
}

TEST_F(ExplainStartup, PostgresNeverLoadsTheModelNorPrintsAboutIt) {
  // The configuration alone turns explanations off for postgres, and this is checked without a
  // server.
  EXPECT_FALSE(config_of({{"QUOR_DATA_STORE", "postgres"},
                          {"DATABASE_URL", "postgres://h/db"},
                          {"QUOR_EXPLAIN", "1"}})
                   .explain.enabled);

  // require_postgres may skip the test or fail it, so the rest runs only when neither happened.
  store::testing::require_postgres();
  if (IsSkipped() || HasFatalFailure()) return;
  store::testing::TestDatabase db(store::testing::BackendKind::kPostgres);
  CapturedOutput out;
  CountingLoader loader{std::make_shared<test_support::FakeExplainModel>()};
  auto gateway = Gateway::open(config_of({{"QUOR_DATA_STORE", "postgres"},
                                          {"DATABASE_URL", db.location()},
                                          {"QUOR_EXPLAIN", "1"},
                                          {"PORT", "0"}}),
                               loader.hooks(out.file()));
  ASSERT_TRUE(gateway.has_value()) << gateway.error().diagnostic;
  // With postgres the loader is never called and nothing is printed, even though a model was
  // offered.
  EXPECT_EQ(loader.calls, 0);
  EXPECT_EQ(out.text(), "");
  EXPECT_FALSE((*gateway)->services().runtime.with(
      [](runtime::Runtime& rt) { return rt.explanations_enabled(); }));
}

}  // namespace
}  // namespace quor::main
