// Runtime::evaluate_attempt on an in-memory store and on a durable SQLite file, plus the same
// work without the store (digest, classification inputs, sealing) to show the CPU per decision
// outside the store.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "govern/policy.h"
#include "records/digest.h"
#include "runtime/runtime.h"

namespace {

using quor::govern::Runtime;
using quor::govern::RuntimeConfig;
using quor::records::ActionClass;
using quor::records::Json;

quor::records::CanonicalActionEnvelope envelope(int64_t n) {
  quor::records::CanonicalActionEnvelope e;
  e.envelope_version = "1";
  e.attempt_id = "attempt-" + std::to_string(n);
  e.agent_id = "codex-agent";
  e.tool_id = "github";
  e.action_class = n % 3 == 0 ? ActionClass::kReadFiles : ActionClass::kApplyPatchToBranch;
  e.resource_scope = "repo:acme/app";
  e.environment = "staging";
  e.repo = "acme/app";
  e.branch = "main";
  e.tool_schema_hash = "sha256:github-tool-schema-v1";
  e.policy_id = "quor.github-agent-policy";
  e.policy_version = "0.1.0";
  std::string diff = "--- a/src/lib.rs\n+++ b/src/lib.rs\n";
  while (diff.size() < 1800) diff += "-    old_line();\n+    new_line();\n";
  e.payload = Json::object({{"path", "src/lib.rs"}, {"diff", diff}});
  return e;
}

void run(benchmark::State& state, Runtime& rt) {
  int64_t n = 0;
  for (auto _ : state) {
    auto decision = rt.evaluate_attempt(envelope(n++));
    if (!decision) {
      state.SkipWithError(decision.error().to_string().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_EvaluateInMemory(benchmark::State& state) {
  Runtime rt =
      Runtime::open_in_memory(quor::govern::default_policy(), RuntimeConfig::default_config());
  run(state, rt);
}
BENCHMARK(BM_EvaluateInMemory);

void BM_EvaluateDurableSqlite(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quor-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto rt = Runtime::open_sqlite((dir / "bench.sqlite").string(), quor::govern::default_policy(),
                                 RuntimeConfig::default_config());
  if (!rt) {
    state.SkipWithError(rt.error().to_string().c_str());
    return;
  }
  run(state, *rt);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EvaluateDurableSqlite)->UseRealTime();

// The CPU of one decision that does not touch the store: payload digest and chain sealing.
void BM_DecisionWorkOutsideStore(benchmark::State& state) {
  Runtime rt =
      Runtime::open_in_memory(quor::govern::default_policy(), RuntimeConfig::default_config());
  const auto e = envelope(1);
  for (auto _ : state) {
    auto digest = quor::records::digest_payload(quor::records::ExactPayload::from_envelope(e));
    quor::records::ReceiptChain chain;
    chain.attempt.payload_digest = *digest;
    chain.policy_decision.payload_digest = *digest;
    chain.attempt.metadata = Json::object({{"paths", Json::array({"src/lib.rs"})}});
    auto sealed = rt.sign_chain(std::move(chain));
    std::string row;
    sealed->write_json(row);
    benchmark::DoNotOptimize(row);
  }
}
BENCHMARK(BM_DecisionWorkOutsideStore);

}  // namespace
