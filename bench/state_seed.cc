// Seeds a gateway database for the state view benchmark, through the Runtime as the gateway
// would: N attempts over 60 GitHub projects (a third of them in enforce mode), the workspace and
// a computer-use room; agent-hook, folder-watch and GitHub attempts; about a fifth held for
// review, of which some are approved and executed, some approved only, some rejected and the
// rest left pending; explanations for half of them; a few hundred lanes.
//
//   state_seed --attempts N (--sqlite PATH | --postgres URL)
//
// Durable: every 500 attempts are one store transaction. Prints what it wrote.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "govern/envelope_builder.h"
#include "govern/policy.h"
#include "records/project.h"
#include "runtime/runtime.h"
#include "store/meta_keys.h"

namespace {

using quor::canonical::Json;
using quor::records::ActionClass;
using quor::runtime::Runtime;
using quor::runtime::RuntimeResult;

constexpr int kProjects = 60;
constexpr int kBatch = 500;

// Appends removed and added line pairs until the text reaches at least the given size; the numbers
// in the lines start at n, so different attempts get different diffs.
std::string diff_of(size_t bytes, int n) {
  std::string diff = "--- a/src/service.py\n+++ b/src/service.py\n@@ -1,40 +1,40 @@\n";
  for (int i = 0; diff.size() < bytes; ++i) {
    diff += "-    total = compute_total(items, " + std::to_string(n + i) + ")\n";
    diff += "+    total = compute_total(items, " + std::to_string(n + i + 1) + ") + fee\n";
  }
  return diff;
}

std::string repo_of(int project) { return "acme/app" + std::to_string(project); }
std::string project_id_of(int project) { return "project-" + std::to_string(project); }

// The envelope of attempt n: per 20 attempts, 14 file reads and an edit and a docs edit by an
// agent hook, two file reads and a pull request through the GitHub tools, one watch batch.
quor::records::CanonicalActionEnvelope attempt(int n) {
  // Each run of 20 consecutive attempts shares one project, and the index wraps after 60 runs;
  // e.g. n = 1234 gives 1234 / 20 = 61 and 61 % 60 = 1, so repo "acme/app1".
  const int project = (n / 20) % kProjects;
  const std::string id = "attempt-bench-" + std::to_string(n);
  // kind is the attempt's place in its run of 20: 0 to 13 hook reads, 14 a code edit, 15 a docs
  // edit, 16 and 17 GitHub reads, 18 a pull request, 19 a watch batch.
  const int kind = n % 20;
  // Hook calls get the project's repo and project_id added to their input; value() assumes the
  // envelope build succeeds.
  const auto hook = [&](std::string_view tool, Json input) {
    input["repo"] = repo_of(project);
    input["project_id"] = project_id_of(project);
    return quor::govern::envelope_from_tool_call("cursor-agent", tool, std::move(input), id)
        .value();
  };
  // n % 50 spreads the reads over 50 module file names.
  if (kind < 14) {
    return hook("read_file", Json{{"path", "src/module" + std::to_string(n % 50) + ".py"}});
  }
  if (kind == 14) {
    return hook("edit", Json{{"path", "src/billing/fees.py"}, {"diff", diff_of(2000, n)}});
  }
  if (kind == 15) {
    return hook("edit", Json{{"path", "docs/guide.md"}, {"diff", diff_of(4000, n)}});
  }
  // Unlike the hook calls, the GitHub tool calls carry the repo but no project_id.
  if (kind == 16 || kind == 17) {
    return quor::govern::envelope_from_tool_call(
               "mcp-github", "get_file_contents",
               Json{{"repo", repo_of(project)}, {"path", "README.md"}}, id)
        .value();
  }
  if (kind == 18) {
    return quor::govern::envelope_from_tool_call("mcp-github", "create_pull_request",
                                                 Json{{"repo", repo_of(project)},
                                                      {"title", "Fee rounding"},
                                                      {"body", diff_of(500, n)},
                                                      {"head", "fix/fees"},
                                                      {"base", "main"}},
                                                 id)
        .value();
  }
  // Kind 19, the watch batch, is filled field by field instead of through envelope_from_tool_call,
  // with a workspace scope and no repo or branch.
  quor::records::CanonicalActionEnvelope e;
  e.envelope_version = "1";
  e.attempt_id = id;
  e.agent_id = "local-editor";
  e.tool_id = "workspace-watch";
  e.action_class = ActionClass::kApplyPatchToBranch;
  e.resource_scope = "workspace:/work/acme";
  e.environment = "local";
  e.tool_schema_hash = "sha256:workspace-watch-v1";
  e.policy_id = "quor.github-agent-policy";
  e.policy_version = "0.1.0";
  e.payload = Json{{"source", "workspace-watch"},
                   {"paths", Json::array({"src/watched.py"})},
                   {"diff", diff_of(1000, n)}};
  return e;
}

quor::records::ProjectRecord project(std::string id, std::string name, std::string kind,
                                     std::string repo, std::string system) {
  quor::records::ProjectRecord p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.kind = std::move(kind);
  p.repo = std::move(repo);
  p.system = std::move(system);
  p.created_at = quor::records::Timestamp::now();
  return p;
}

int fail(const std::string& what) {
  std::fprintf(stderr, "state_seed: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  long attempts = 0;
  std::optional<std::string> sqlite_path;
  std::optional<std::string> postgres_url;
  // Arguments are read in flag/value pairs; unknown flags are skipped, a trailing flag with no
  // value is ignored, and a repeated flag keeps its last value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    if (flag == "--attempts") attempts = std::strtol(argv[i + 1], nullptr, 10);
    if (flag == "--sqlite") sqlite_path = argv[i + 1];
    if (flag == "--postgres") postgres_url = argv[i + 1];
  }
  // Requires a positive count and exactly one store; strtol returns 0 for non-numeric text, which
  // this check rejects.
  if (attempts <= 0 || sqlite_path.has_value() == postgres_url.has_value()) {
    std::fprintf(stderr, "usage: state_seed --attempts N (--sqlite PATH | --postgres URL)\n");
    return 2;
  }
  const auto keys = quor::store::StoreKeys::development();
  auto opened = sqlite_path
                    ? Runtime::open_sqlite(*sqlite_path, keys, quor::govern::default_policy(),
                                           quor::runtime::RuntimeConfig::default_config())
                    : Runtime::open_postgres(*postgres_url, keys, quor::govern::default_policy(),
                                             quor::runtime::RuntimeConfig::default_config());
  if (!opened) return fail(opened.error().to_string());
  Runtime& rt = *opened;
  const auto started = std::chrono::steady_clock::now();

  // All projects exist before any attempt is evaluated; every third one (0, 3, ..., 57), 20 of the
  // 60, is set to enforce mode.
  auto setup = rt.transaction([&]() -> RuntimeResult<void> {
    for (int p = 0; p < kProjects; ++p) {
      auto put =
          rt.projects().put(project(project_id_of(p), repo_of(p), "github", repo_of(p), "github"));
      if (!put) return std::unexpected(put.error());
      if (p % 3 == 0) {
        if (auto r = rt.set_mode(project_id_of(p), quor::records::GatewayMode::kEnforce, "ops");
            !r) {
          return r;
        }
      }
    }
    if (auto r = rt.projects().put(
            project("project-workspace", "This computer", "workspace", "/work/acme", "local"));
        !r) {
      return std::unexpected(r.error());
    }
    if (auto r = rt.projects().put(
            project("project-room", "Checkout", "computer_use", "Checkout", "computer_use"));
        !r) {
      return std::unexpected(r.error());
    }
    return {};
  });
  if (!setup) return fail(setup.error().to_string());

  std::map<std::string, long> counts;
  // Each transaction covers up to 500 attempts; a failing batch ends the program with its error.
  for (long first = 0; first < attempts; first += kBatch) {
    auto batch = rt.transaction([&]() -> RuntimeResult<void> {
      // The last batch stops at the requested count; e.g. 1200 attempts gives batches 0 to 499,
      // 500 to 999 and 1000 to 1199.
      for (long n = first; n < std::min(attempts, first + kBatch); ++n) {
        auto envelope = attempt(static_cast<int>(n));
        // The envelope is moved into evaluate_attempt, so a clone is kept for approve and
        // record_execution, which take the envelope again.
        const quor::records::CanonicalActionEnvelope copy = envelope.clone();
        auto decision = rt.evaluate_attempt(std::move(envelope));
        if (!decision) return std::unexpected(decision.error());
        ++counts["decisions"];
        // Even-numbered attempts get an explanation whatever their decision, which is half of all
        // attempts.
        if (n % 2 == 0) {
          const std::string key =
              quor::store::meta::key(quor::store::meta::kExplanation, decision->attempt_id);
          if (auto r = rt.store().set_meta(key, "The agent read or changed a file."); !r) {
            return std::unexpected(quor::runtime::from_store(r.error()));
          }
        }
        // Only decisions that carry a review URL are counted as held and go through the review
        // steps below.
        if (!decision->review_url) continue;
        ++counts["held"];
        // Of the held: 2 in 5 approved and executed, 1 approved only, 1 rejected, 1 pending.
        switch ((n / 7) % 5) {
          // The outcome is picked by (n / 7) % 5, so seven consecutive attempts share a bucket;
          // e.g. n = 35 gives 5 % 5 = 0, approved and executed.
          case 0:
          case 1:
            // Approval happens first, and the execution is recorded only after it succeeds.
            if (auto r = rt.approve(copy.attempt_id, "rev", "ok", copy); !r) {
              return std::unexpected(r.error());
            }
            if (auto r = rt.record_execution(copy.attempt_id, "quor-bench", copy, std::nullopt);
                !r) {
              return std::unexpected(r.error());
            }
            ++counts["approved and executed"];
            break;
          case 2:
            if (auto r = rt.approve(copy.attempt_id, "rev", "ok", copy); !r) {
              return std::unexpected(r.error());
            }
            ++counts["approved"];
            break;
          case 3:
            if (auto r = rt.reject(copy.attempt_id, "rev", "no"); !r) {
              return std::unexpected(r.error());
            }
            ++counts["rejected"];
            break;
          default:
            ++counts["pending"];
        }
      }
      return {};
    });
    if (!batch) return fail(batch.error().to_string());
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Lanes are listed only to report how many exist.
  auto lanes = rt.list_lanes();
  std::printf("seeded %ld attempts in %.1f s:", attempts, seconds);
  // Counters print in std::map key order, which is alphabetical, not the order in which they were
  // first counted.
  for (const auto& [what, count] : counts) std::printf(" %s %ld,", what.c_str(), count);
  // A failed lane listing is reported as 0 lanes rather than as an error.
  std::printf(" lanes %zu\n", lanes ? lanes->records.size() : size_t{0});
  return 0;
}
