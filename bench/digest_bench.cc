// Digest of a typical ~2 KB exact payload: the canonical text plus one SHA-256 pass.
#include <benchmark/benchmark.h>

#include "records/digest.h"
#include "records/envelope.h"

namespace {

using quor::canonical::Json;
using quor::records::ActionClass;
using quor::records::CanonicalActionEnvelope;
using quor::records::ExactPayload;

// Every field gets a fixed value, so each iteration digests exactly the same bytes.
CanonicalActionEnvelope typical_envelope() {
  CanonicalActionEnvelope e;
  e.envelope_version = "1";
  e.attempt_id = "attempt-0b7f6a0e-7a43-4b8f-9a55-1f0f8f8a1c2d";
  e.agent_id = "codex-agent";
  e.tool_id = "github";
  e.action_class = ActionClass::kApplyPatchToBranch;
  e.resource_scope = "repo:acme/app";
  e.environment = "staging";
  e.repo = "acme/app";
  e.branch = "codex/fix-parser";
  e.base_sha = "a111";
  e.head_sha = "b222";
  e.tool_schema_hash = "sha256:github-tool-schema-v1";
  e.policy_id = "quor.github-agent-policy";
  e.policy_version = "0.1.0";
  std::string diff = "--- a/src/parser.rs\n+++ b/src/parser.rs\n@@ -10,7 +10,9 @@\n";
  // Whole two-line pairs are appended until the diff reaches 1800 bytes, so it may run slightly
  // past that; with the other fields the payload is about 2 KB.
  while (diff.size() < 1800)
    diff += "-    let old = parse(input)?;\n+    let value = parse(input)?;\n";
  // The payload holds strings, an array of strings, an unsigned integer and an empty array, so the
  // canonical text covers each of those kinds.
  e.payload = Json::object({{"path", "src/parser.rs"},
                            {"diff", diff},
                            {"paths", Json::array({"src/parser.rs", "src/lib.rs"})},
                            {"line", uint64_t{10}},
                            {"data_surfaces", Json::array()}});
  return e;
}

void BM_DigestPayload(benchmark::State& state) {
  const auto envelope = typical_envelope();
  for (auto _ : state) {
    // from_envelope runs inside the loop, so its cost is timed together with digest_payload.
    auto digest = quor::records::digest_payload(ExactPayload::from_envelope(envelope));
    benchmark::DoNotOptimize(digest);
  }
}
BENCHMARK(BM_DigestPayload);

}  // namespace
