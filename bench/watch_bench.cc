// One folder-watch batch over a durable SQLite store that holds 1,000 or 10,000 watch attempts
// of 10 KB each: the batch's whole time (git runs, the envelope, the decision) and the part of
// it under the runtime lock (the project lookup, the supersession of held attempts of the same
// files, the hook-write check and the evaluation). No other thread contends for the lock, so
// the time in the locked call is the time the lock is held.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "govern/policy.h"
#include "runtime/runtime.h"
#include "runtime/shared_runtime.h"
#include "service/services.h"
#include "service/watch.h"
#include "util/process.h"
#include "watch/attempt.h"

namespace {

using quor::canonical::Json;
using quor::runtime::Runtime;
using quor::runtime::RuntimeConfig;
using Clock = std::chrono::steady_clock;

constexpr size_t kHeldDiffBytes = 10 * 1024;

bool git(const std::string& folder, std::vector<std::string> args) {
  quor::util::ProcessSpec spec;
  spec.argv = {"git", "-c", "user.name=Bench", "-c", "user.email=bench@example.invalid"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.cwd = folder;
  auto ran = quor::util::run_process(spec);
  return ran && ran->success();
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

void BM_WatchBatchOverHeldAttempts(benchmark::State& state) {
  const int64_t held = state.range(0);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quor-bench-watch-" + std::to_string(::getpid()) + "-" + std::to_string(held));
  std::filesystem::remove_all(dir);
  const std::string repo = (dir / "repo").string();
  std::filesystem::create_directories(repo);
  write_file(dir / "repo/src/app.rs", "fn main() {}\n");
  if (!git(repo, {"init", "-q"}) || !git(repo, {"add", "-A"}) ||
      !git(repo, {"commit", "-q", "-m", "start"})) {
    return state.SkipWithError("git");
  }

  quor::watch::WatchSettings settings;
  settings.root = repo;
  // The held attempts: copies of one real watch attempt, a new workflow file of 10 KB (held for
  // review in observe mode), each under an id and a file name of its own.
  std::string workflow = "on: push\njobs:\n  build:\n    steps:\n";
  while (workflow.size() < kHeldDiffBytes) workflow += "      - run: make check\n";
  write_file(dir / "repo/.github/workflows/ci.yml", workflow);
  const auto held_template =
      quor::watch::build_watch_attempt(settings, {repo + "/.github/workflows/ci.yml"});
  if (!held_template) return state.SkipWithError("the workflow gave no attempt");

  auto opened =
      Runtime::open_sqlite((dir / "bench.sqlite").string(), quor::store::StoreKeys::development(),
                           quor::govern::default_policy(), RuntimeConfig::default_config());
  if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
  // Seeded 500 to a commit.
  for (int64_t n = 0; n < held; n += 500) {
    auto seeded = opened->transaction([&]() -> quor::runtime::RuntimeResult<void> {
      for (int64_t i = n; i < n + 500 && i < held; ++i) {
        auto attempt = *held_template;
        attempt.attempt_id = "held-" + std::to_string(i);
        attempt.payload["paths"] =
            Json::array({".github/workflows/w" + std::to_string(i) + ".yml"});
        auto decision = opened->evaluate_attempt(std::move(attempt));
        if (!decision) return std::unexpected(decision.error());
      }
      return {};
    });
    if (!seeded) return state.SkipWithError(seeded.error().to_string().c_str());
  }
  const auto stored = opened->list_escrow();
  if (!stored || static_cast<int64_t>(stored->size()) != held) {
    return state.SkipWithError("the seeded attempts are not all held");
  }
  auto services = std::make_unique<quor::service::Services>(
      quor::runtime::SharedRuntime(std::move(*opened)), quor::service::ServiceConfig{}, repo);

  const std::vector<std::string> batch = {repo + "/src/app.rs"};
  double lock_seconds = 0;
  int64_t n = 0;
  for (auto _ : state) {
    write_file(dir / "repo/src/app.rs", "fn main() { step(" + std::to_string(++n) + "); }\n");
    const auto begin = Clock::now();
    auto envelope = quor::watch::build_watch_attempt(settings, batch);
    if (!envelope) {
      state.SkipWithError("the batch gave no attempt");
      break;
    }
    const auto locked = Clock::now();
    auto outcome = quor::service::decide_watch_attempt(*services, std::move(*envelope));
    const auto end = Clock::now();
    if (outcome.supersede_error || outcome.dropped() || !*outcome.decision) {
      state.SkipWithError("the batch was not decided");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    lock_seconds += std::chrono::duration<double>(end - locked).count();
  }
  state.counters["held"] = static_cast<double>(held);
  state.counters["lock_ms"] =
      benchmark::Counter(lock_seconds * 1000, benchmark::Counter::kAvgIterations);
  services.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WatchBatchOverHeldAttempts)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(10)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
