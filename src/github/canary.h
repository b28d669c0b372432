#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "github/config.h"

// The enforcement canary: proof on the live repository that GitHub's merge evaluator applies
// the App-pinned "Quor / ZOLT" required check. It opens a throw-away pull request from a fresh
// branch without publishing any check for it and asks GitHub whether it is mergeable; only
// "blocked" proves the gate. Whatever happens after the branch exists, the pull request is
// closed and the branch deleted; nothing is ever merged. The run blocks its caller for the
// polls (about ten seconds at most with the defaults) and holds no lock of the gateway.
namespace quor::github {

inline constexpr std::string_view kCanarySchema = "zolt.github_enforcement_canary.v1";
inline constexpr std::string_view kCanaryBranchPrefix = "quor-zolt/enforcement-canary-";
inline constexpr std::string_view kCanaryFilePath = ".quor-zolt/enforcement-canary.txt";
inline constexpr std::string_view kCanaryRefusal =
    "Refusing enforcement canary: an active Quor / ZOLT App-pinned required check was not "
    "verified.";

// How GitHub's verdict is polled: at most `max_polls` reads of the pull request, `poll_interval`
// apart (no pause after the last).
struct CanaryOptions {
  int max_polls = 20;
  std::chrono::milliseconds poll_interval{500};
};

// "quor-zolt/enforcement-canary-" and 12 lowercase hex digits of a new random UUID.
std::string new_canary_branch();

// The canary file's text around a new random UUID.
std::string canary_file_text(std::string_view nonce);

// What one run works with after the status read; `pull_number` is filled as soon as GitHub
// names the pull request, so that the clean-up can close it whatever fails later.
struct CanaryContext {
  std::string owner;
  std::string name;
  std::string token;  // the run's installation token; never part of a result or error
  std::string branch;
  std::string default_branch;
  std::string repo;  // as the caller passed it
  std::optional<uint64_t> pull_number;
};

// Status read (refused unless the required check is pinned), one installation token with
// {"contents": "write", "pull_requests": "write", "checks": "read"}, the default branch's head,
// the canary branch, then open_canary_pull_request, then the clean-up (PATCH the pull request
// closed when it has a number, DELETE the branch; their results ignored). Returns the canary
// record (schema "zolt.github_enforcement_canary.v1") or an error text.
std::expected<canonical::Json, std::string> run_enforcement_canary(
    const GithubConfig& github, std::string_view repo, const CanaryOptions& options = {});

// The middle of a run: the canary file on the branch, the pull request, and the polls until
// GitHub names a state other than "unknown". Succeeds only when the last state is "blocked".
std::expected<canonical::Json, std::string> open_canary_pull_request(const GithubConfig& github,
                                                                     CanaryContext& context,
                                                                     const CanaryOptions& options);

}  // namespace quor::github
