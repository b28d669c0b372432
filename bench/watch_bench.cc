// One folder-watch batch over a durable SQLite store that holds 1,000 or 10,000 watch attempts
// of 10 KB each: the batch's whole time (git runs, the envelope, the decision) and the part of
// it under the runtime lock (the project lookup, the supersession of held attempts of the same
// files, the hook-write check and the evaluation). No other thread contends for the lock, so
// the time in the locked call is the time the lock is held.
//
// And the cost of a file with a second name in a repository of 50,002 tracked files: the
// folder work of a hook call (and of a watch batch's entries) for a plain file and for one with
// a hard link outside the folder.
//
// And a burst of new files: one batch of 5,000 new small files and a changed workflow, from the
// paths to the decision stored, on a quiet machine and with every core kept busy.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "govern/policy.h"
#include "records/enums.h"
#include "runtime/runtime.h"
#include "runtime/shared_runtime.h"
#include "service/hook_files.h"
#include "service/services.h"
#include "service/watch.h"
#include "util/process.h"
#include "watch/attempt.h"
#include "workspace/declared_path.h"
#include "workspace/hard_links.h"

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

// Threads that keep every core busy while they live.
class BusyCores {
 public:
  explicit BusyCores(bool busy) {
    if (!busy) return;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < cores; ++i) {
      threads_.emplace_back([this] {
        uint64_t spin = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++spin);
      });
    }
  }
  ~BusyCores() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// One batch of arg 0 new small files and a changed workflow, from the batch's paths to its
// decision stored: the time a burst of new files holds back the watch. Arg 1: every core busy.
void BM_WatchBatchOfNewFiles(benchmark::State& state) {
  const int64_t files = state.range(0);
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quor-bench-new-files-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string repo = (dir / "repo").string();
  write_file(dir / "repo/.github/workflows/ci.yml", "on: push\n");
  write_file(dir / "repo/src/app.rs", "fn main() {}\n");
  if (!git(repo, {"init", "-q"}) || !git(repo, {"add", "-A"}) ||
      !git(repo, {"commit", "-q", "-m", "start"})) {
    return state.SkipWithError("git");
  }
  auto opened =
      Runtime::open_sqlite((dir / "bench.sqlite").string(), quor::store::StoreKeys::development(),
                           quor::govern::default_policy(), RuntimeConfig::default_config());
  if (!opened) return state.SkipWithError(opened.error().to_string().c_str());
  auto services = std::make_unique<quor::service::Services>(
      quor::runtime::SharedRuntime(std::move(*opened)), quor::service::ServiceConfig{}, repo);
  quor::watch::WatchSettings settings;
  settings.root = repo;

  int64_t round = 0;
  for (auto _ : state) {
    // Each round's files are new: a folder of their own.
    ++round;
    std::vector<std::string> batch;
    for (int64_t i = 0; i < files; ++i) {
      const std::string name = "src/new" + std::to_string(round) + "/f" + std::to_string(i) + ".txt";
      write_file(dir / "repo" / name, "new file " + std::to_string(i) + "\n");
      batch.push_back(repo + "/" + name);
    }
    write_file(dir / "repo/.github/workflows/ci.yml", "on: [push, " + std::to_string(round) + "]\n");
    batch.push_back(repo + "/.github/workflows/ci.yml");
    const BusyCores busy(state.range(1) != 0);
    const auto begin = Clock::now();
    auto envelope = quor::watch::build_watch_attempt(settings, batch, {}, &services->tracked_names);
    if (!envelope) {
      state.SkipWithError("the batch gave no attempt");
      break;
    }
    if (envelope->action_class != quor::records::ActionClass::kModifyGithubActions) {
      state.SkipWithError("the batch is no workflow change");
      break;
    }
    auto outcome = quor::service::decide_watch_attempt(*services, std::move(*envelope));
    const auto end = Clock::now();
    if (outcome.supersede_error || outcome.dropped() || !*outcome.decision) {
      state.SkipWithError("the batch was not decided");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(end - begin).count());
  }
  state.counters["files"] = static_cast<double>(files);
  services.reset();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WatchBatchOfNewFiles)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({5000, 0})
    ->Args({5000, 1})
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// `prefix` followed by `n` in decimal. (Not "text" + std::to_string(n): GCC 12 at -O3 warns of
// an overlapping copy in that operator.)
std::string numbered(std::string_view prefix, int64_t n) {
  std::string out(prefix);
  out += std::to_string(n);
  return out;
}

// A repository of 50,002 tracked files (1,000 folders of 50 files, a workflow and a README)
// whose workflow has a second name outside the folder, made once per process and removed at its
// end; its path, or empty when git failed.
class LargeRepository {
 public:
  LargeRepository() {
    std::filesystem::remove_all(dir_);
    const std::string root = (dir_ / "repo").string();
    for (int a = 0; a < 50; ++a) {
      for (int b = 0; b < 20; ++b) {
        const auto folder = dir_ / "repo/src" / numbered("m", a) / numbered("p", b);
        std::filesystem::create_directories(folder);
        for (int c = 0; c < 50; ++c) {
          std::ofstream(folder / (numbered("f", c) + ".txt")) << a << b << c << "\n";
        }
      }
    }
    write_file(dir_ / "repo/.github/workflows/ci.yml", "on: push\n");
    write_file(dir_ / "repo/README.md", "# Large\n");
    if (!git(root, {"init", "-q"}) || !git(root, {"add", "-A"}) ||
        !git(root, {"commit", "-q", "-m", "start"})) {
      return;
    }
    // A backup made with hard links leaves a second name of each file outside the folder.
    std::filesystem::create_directories(dir_ / "backup");
    std::filesystem::create_hard_link(dir_ / "repo/.github/workflows/ci.yml",
                                      dir_ / "backup/ci.yml");
    root_ = root;
  }
  ~LargeRepository() { std::filesystem::remove_all(dir_); }
  const std::string& root() const { return root_; }

 private:
  std::filesystem::path dir_ =
      std::filesystem::temp_directory_path() / numbered("quor-bench-large-", ::getpid());
  std::string root_;
};

const std::string& large_repository() {
  static const LargeRepository repository;
  return repository.root();
}

// The folder work of one hook call naming a file of the large repository: its path resolved
// and, for a file with several names, its other tracked names. Arg 0: a plain file; 1: the
// workflow with its second name outside. The first call after git's index changed also lists
// the tracked names (the next benchmark), and is made before the timing; the next ones only read
// the notices of what changed (nothing here).
void BM_HookFileInLargeRepository(benchmark::State& state) {
  const std::string& repo = large_repository();
  if (repo.empty()) return state.SkipWithError("git");
  const quor::workspace::DeclaredPaths folder(repo);
  const quor::workspace::TrackedNames tracked(repo);
  const char* file = state.range(0) == 0 ? "README.md" : ".github/workflows/ci.yml";
  const Json input = Json::object({{"file_path", file}, {"content", "x"}});
  {
    Json arguments = input;  // the first call, after the index changed: see the next benchmark
    benchmark::DoNotOptimize(quor::service::locate_hook_files(folder, tracked, arguments));
  }
  for (auto _ : state) {
    Json arguments = input;
    benchmark::DoNotOptimize(quor::service::locate_hook_files(folder, tracked, arguments));
  }
}
BENCHMARK(BM_HookFileInLargeRepository)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The first such call in a process (or after the index changed): the tracked names listed and
// looked at once.
void BM_HookFileInLargeRepositoryFirstCall(benchmark::State& state) {
  const std::string& repo = large_repository();
  if (repo.empty()) return state.SkipWithError("git");
  const quor::workspace::DeclaredPaths folder(repo);
  const Json input = Json::object({{"file_path", ".github/workflows/ci.yml"}, {"content", "x"}});
  for (auto _ : state) {
    const quor::workspace::TrackedNames tracked(repo);
    Json arguments = input;
    benchmark::DoNotOptimize(quor::service::locate_hook_files(folder, tracked, arguments));
  }
}
BENCHMARK(BM_HookFileInLargeRepositoryFirstCall)->Iterations(5)->Unit(benchmark::kMillisecond);

// A watch batch's entries naming a file of the large repository (one "ls-files" of the batch's
// names each time). Arg 0: a plain file; 1: the workflow with its second name outside, whose other
// tracked names are found as a hook call's are, from the names kept between batches.
void BM_WatchEntriesInLargeRepository(benchmark::State& state) {
  const std::string& repo = large_repository();
  if (repo.empty()) return state.SkipWithError("git");
  quor::watch::WatchSettings settings;
  settings.root = repo;
  const std::vector<std::string> batch = {
      repo + (state.range(0) == 0 ? "/README.md" : "/.github/workflows/ci.yml")};
  const quor::workspace::TrackedNames tracked(repo);
  benchmark::DoNotOptimize(quor::watch::changed_entries(settings, batch, &tracked));
  for (auto _ : state) {
    benchmark::DoNotOptimize(quor::watch::changed_entries(settings, batch, &tracked));
  }
}
BENCHMARK(BM_WatchEntriesInLargeRepository)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace
