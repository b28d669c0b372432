/*
 * Runs a scripted walk through the runtime on an in-memory store with the default policy and
 * default configuration, printing one line per step. demo_envelope builds each attempt from fixed
 * example fields, and run_demo feeds them in order: a file read, a patch that is then approved and
 * recorded as executed, a deploy, and a copy of the patch whose payload is swapped after
 * evaluation. Any runtime error stops the walk and is returned; an approval of the swapped payload
 * ends the process.
 */
#include "main/demo.h"

#include <cstdio>
#include <cstdlib>

#include "govern/envelope_builder.h"
#include "govern/policy.h"
#include "runtime/runtime_config.h"
#include "util/log.h"

namespace quor::main {

using canonical::Json;
using records::ActionClass;

// Only the attempt id, action class and payload vary, so attempts that share a class differ only
// in those and pin the same branch, SHAs, tool schema and policy version.
records::CanonicalActionEnvelope demo_envelope(std::string attempt_id, ActionClass action_class,
                                               Json payload) {
  records::CanonicalActionEnvelope e;
  e.envelope_version = std::string(govern::kEnvelopeVersion);
  e.attempt_id = std::move(attempt_id);
  e.agent_id = "codex-agent";
  e.tool_id = "github";
  e.action_class = action_class;
  e.resource_scope = "repo:quor-ai/example";
  e.environment = "staging";
  e.repo = "quor-ai/example";
  e.branch = "codex/fix-parser";
  e.base_sha = "a111";
  e.head_sha = "b222";
  e.tool_schema_hash = "sha256:github-tool-schema-v1";
  e.policy_id = "quor.github-agent-policy";
  e.policy_version = "0.1.0";
  e.payload = std::move(payload);
  return e;
}

runtime::RuntimeResult<void> run_demo() {
  constexpr std::string_view kReviewer = "reviewer@example.com";
  auto opened = runtime::Runtime::open_in_memory(govern::default_policy(),
                                                 runtime::RuntimeConfig::default_config());
  if (!opened) return std::unexpected(opened.error());
  runtime::Runtime& rt = *opened;
  // The mode is set before the first attempt, so every evaluation below runs under kEnforce for
  // the repository that every demo envelope names.
  if (auto ok = rt.set_mode_by_system("quor-ai/example", records::GatewayMode::kEnforce); !ok) {
    return ok;
  }

  auto read = rt.evaluate_attempt(demo_envelope("attempt-001", ActionClass::kReadFiles,
                                                Json::object({{"path", "src/main.rs"}})));
  if (!read) return std::unexpected(read.error());
  std::printf("read_files: %s %s\n", std::string(read->status.debug_name()).c_str(),
              read->receipt.receipt_digest.c_str());

  const Json patch_payload = Json::object({{"repo", "quor-ai/example"},
                                           {"branch", "codex/fix-parser"},
                                           {"diff", "+++ b/src/parser.rs\n+return Ok(parsed);"}});
  const auto patch = demo_envelope("attempt-002", ActionClass::kApplyPatchToBranch, patch_payload);
  // Evaluated on a clone because approve and record_execution below are handed `patch` itself, the
  // envelope as it was evaluated.
  auto held = rt.evaluate_attempt(patch.clone());
  if (!held) return std::unexpected(held.error());
  std::printf("apply_patch_to_branch: %s %s\n", std::string(held->status.debug_name()).c_str(),
              held->review_url.value_or("").c_str());

  // The approval is given the very envelope that was evaluated, so its payload matches the one
  // under review.
  if (auto ok = rt.approve("attempt-002", kReviewer,
                           "Approved the exact diff against the pinned branch SHA.", patch);
      !ok) {
    return std::unexpected(ok.error());
  }
  auto released = rt.record_execution("attempt-002", "quor-github-app", patch, std::nullopt);
  if (!released) return std::unexpected(released.error());
  std::printf("execution released: %s\n", released->receipt_digest.c_str());

  auto deploy = rt.evaluate_attempt(
      demo_envelope("attempt-003", ActionClass::kDeploy,
                    Json::object({{"target", "production"}, {"service", "payments-api"}})));
  if (!deploy) return std::unexpected(deploy.error());
  std::printf("deploy: %s\n", std::string(deploy->status.debug_name()).c_str());

  // attempt-004 is evaluated with the unchanged diff, and only afterwards is its payload replaced,
  // so approve receives a payload that differs from the one evaluated; the demo returns success
  // only when that approval is refused.
  auto swapped = patch.clone();
  swapped.attempt_id = "attempt-004";
  if (auto ok = rt.evaluate_attempt(swapped.clone()); !ok) return std::unexpected(ok.error());
  swapped.payload = Json::object({{"diff", "evil"}});
  auto refused = rt.approve("attempt-004", kReviewer, "Looks okay.", swapped);
  if (refused) {
    // The exact-payload check let a swapped payload through: nothing can be trusted after that.
    std::string chain;
    refused->fmt_debug(chain);
    util::log_line(std::string("toctou approval was not refused: ") + chain.c_str());
    std::fflush(stdout);
    // Status 101 ends the process here rather than returning an error that a caller could treat as
    // an ordinary failure.
    std::exit(101);
  }
  std::printf("toctou blocked: %s\n", refused.error().to_string().c_str());
  std::fflush(stdout);
  return {};
}

}  // namespace quor::main
