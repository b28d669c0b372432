// Runtime::evaluate_attempt on an in-memory store and on a durable SQLite file, plus the same
// work without the store (digest, classification inputs, sealing) to show the CPU per decision
// outside the store.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "govern/envelope_builder.h"
#include "govern/policy.h"
#include "records/decision.h"
#include "records/digest.h"
#include "runtime/runtime.h"
#include "service/hook_files.h"
#include "store/aes_gcm.h"
#include "store/payload_crypto.h"

namespace {

using quor::canonical::Json;
using quor::records::ActionClass;
using quor::runtime::Runtime;
using quor::runtime::RuntimeConfig;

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
      Runtime::open_in_memory(quor::govern::default_policy(), RuntimeConfig::default_config())
          .value();
  run(state, rt);
}
BENCHMARK(BM_EvaluateInMemory);

void BM_EvaluateDurableSqlite(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quor-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto rt =
      Runtime::open_sqlite((dir / "bench.sqlite").string(), quor::store::StoreKeys::development(),
                           quor::govern::default_policy(), RuntimeConfig::default_config());
  if (!rt) {
    state.SkipWithError(rt.error().to_string().c_str());
    return;
  }
  run(state, *rt);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EvaluateDurableSqlite)->UseRealTime();

// Eight decisions per durable commit, each in a savepoint of its own: the store work that group
// commit serialises under the lock, per decision.
void BM_EvaluateDurableSqliteGroupOf8(benchmark::State& state) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("quor-bench-g-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto rt =
      Runtime::open_sqlite((dir / "bench.sqlite").string(), quor::store::StoreKeys::development(),
                           quor::govern::default_policy(), RuntimeConfig::default_config());
  if (!rt) {
    state.SkipWithError(rt.error().to_string().c_str());
    return;
  }
  int64_t n = 0;
  for (auto _ : state) {
    auto group = rt->transaction([&]() -> quor::runtime::RuntimeResult<void> {
      for (int i = 0; i < 8; ++i) {
        auto decision = rt->transaction([&] { return rt->evaluate_attempt(envelope(n++)); });
        if (!decision) return std::unexpected(decision.error());
      }
      return {};
    });
    if (!group) {
      state.SkipWithError(group.error().to_string().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * 8);
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_EvaluateDurableSqliteGroupOf8)->UseRealTime();

// The CPU of one decision outside the store: read the request body, find the hook's file in
// the watched folder, classify the tool call, digest the exact payload, seal the chain, write
// the rows' JSON, encrypt the two payload rows and write the answer; everything
// evaluate_attempt and the route do except the SQL.
void BM_DecisionWorkOutsideStore(benchmark::State& state) {
  Runtime rt =
      Runtime::open_in_memory(quor::govern::default_policy(), RuntimeConfig::default_config())
          .value();
  // A watched folder holding the edited file, as on an agent's machine.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quor-bench-folder-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "src");
  { std::ofstream(folder / "src" / "lib.rs") << "fn lib() {}\n"; }
  const quor::workspace::DeclaredPaths hook_files(folder.string());
  const quor::workspace::TrackedNames tracked(folder.string());
  const quor::store::AeadKey key = quor::store::key_from_text("bench-key");
  std::string diff = "--- a/src/lib.rs\n+++ b/src/lib.rs\n";
  while (diff.size() < 1800) diff += "-    old_line();\n+    new_line();\n";
  const Json request = Json::object(
      {{"origin", "cursor_hook"},
       {"actor_id", "cursor"},
       {"operation", "edit"},
       {"payload",
        Json::object({{"arguments", Json::object({{"path", "src/lib.rs"}, {"diff", diff}})},
                      {"repo", "acme/app"}})}});
  const std::string body = quor::canonical::to_compact_json(request);
  int64_t n = 0;
  for (auto _ : state) {
    quor::canonical::JsonReader reader(body);
    Json parsed = *reader.read_any();
    Json arguments = std::move(parsed["payload"]["arguments"]);
    const quor::service::HookFiles files =
        quor::service::locate_hook_files(hook_files, tracked, arguments);
    auto envelope =
        quor::govern::envelope_from_tool_call("cursor", "edit", std::move(arguments),
                                              "attempt-" + std::to_string(n++), files.other_names);
    if (!envelope) {
      state.SkipWithError(envelope.error().c_str());
      break;
    }
    auto digest =
        quor::records::digest_payload(quor::records::ExactPayload::from_envelope(*envelope));
    quor::records::ReceiptChain chain;
    chain.attempt.payload_digest = *digest;
    chain.attempt.metadata = Json::object(
        {{"paths", Json::array({"src/lib.rs"})},
         {"payload_bytes", uint64_t{quor::canonical::to_compact_json(envelope->payload).size()}}});
    chain.policy_decision.payload_digest = *digest;
    auto sealed = rt.sign_chain(std::move(chain));
    std::string envelope_row, escrow_row, chain_row;
    envelope->write_json(envelope_row);
    quor::records::EscrowRecord escrow{envelope->attempt_id,
                                       "http://127.0.0.1:8788/reviews/x",
                                       quor::records::ReleaseMode::kQuorRelease,
                                       *envelope,
                                       *sealed,
                                       true};
    escrow.write_json(escrow_row);
    sealed->write_json(chain_row);  // the receipt row; the decision row nests the same chain
    auto a = quor::store::encrypt_payload_row(key, envelope_row);
    auto b = quor::store::encrypt_payload_row(key, escrow_row);
    const std::string answer = quor::canonical::to_compact_json(
        Json::object({{"attempt_id", envelope->attempt_id},
                      {"receipt", Json::object({{"digest", sealed->receipt_digest}})}}));
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(chain_row);
    benchmark::DoNotOptimize(answer);
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_DecisionWorkOutsideStore);

// Of that work, finding a hook's file in the watched folder: a few lstat calls, which cost
// about 2 us each on a sandboxed kernel.
void BM_LocateHookFile(benchmark::State& state) {
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() / ("quor-bench-locate-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder / "src");
  { std::ofstream(folder / "src" / "lib.rs") << "fn lib() {}\n"; }
  const quor::workspace::DeclaredPaths hook_files(folder.string());
  const quor::workspace::TrackedNames tracked(folder.string());
  const Json input = Json::object({{"path", "src/lib.rs"}, {"diff", "+x\n"}});
  for (auto _ : state) {
    Json arguments = input;
    benchmark::DoNotOptimize(quor::service::locate_hook_files(hook_files, tracked, arguments));
  }
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_LocateHookFile);

}  // namespace
