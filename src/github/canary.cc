/*
 * Runs the enforcement canary against a live repository. run_enforcement_canary checks the
 * repository status, mints one write-capable installation token, and creates a branch at the
 * default branch's head. open_canary_pull_request then commits a file to that branch, opens a pull
 * request, and polls its mergeability until the state is no longer "unknown". The shared
 * CanaryContext carries the token, the branch and, once known, the pull request number. The
 * clean-up in run_enforcement_canary depends on that number to close the pull request. A record
 * comes back only when GitHub reports "blocked".
 */
#include "github/canary.h"

#include <algorithm>
#include <thread>

#include "github/app_auth.h"
#include "github/base_url.h"
#include "github/json_access.h"
#include "github/repo_path.h"
#include "github/repo_status.h"
#include "github/transport.h"
#include "util/base64.h"
#include "util/random.h"

namespace quor::github {
namespace {

using canonical::Json;

constexpr std::string_view kBlocked = "blocked";
constexpr std::string_view kUnknown = "unknown";

// A non-negative integer member; numbers with a fraction or exponent form never count.
std::optional<uint64_t> non_negative_at(const Json& value, std::string_view key) {
  const Json* at = member_at(value, {key});
  if (at == nullptr) return std::nullopt;
  // An unsigned number is taken as is; a signed one only when it is not below zero, so -1 yields
  // nothing.
  if (at->is_number_unsigned()) return at->get<uint64_t>();
  if (at->is_number_integer()) {
    const int64_t number = at->get<int64_t>();
    if (number >= 0) return static_cast<uint64_t>(number);
  }
  return std::nullopt;
}

std::string mergeable_text(const std::optional<bool>& mergeable) {
  // These texts appear only in the failure message built below.
  if (!mergeable) return "None";
  return *mergeable ? "Some(true)" : "Some(false)";
}

}  // namespace

std::string new_canary_branch() {
  std::string hex;
  for (const char c : util::uuid_v4()) {
    if (c != '-') hex += c;
  }
  // Removing the four dashes of the UUID leaves 32 hex digits, of which the first 12 are kept.
  return std::string(kCanaryBranchPrefix) + hex.substr(0, 12);
}

std::string canary_file_text(std::string_view nonce) {
  return "Quor ZOLT enforcement canary " + std::string(nonce) +
         "\nThis file is deleted with the canary branch.\n";
}

std::expected<Json, std::string> open_canary_pull_request(const GithubConfig& github,
                                                          CanaryContext& context,
                                                          const CanaryOptions& options) {
  auto path = repo_api_path(context.owner, context.name);
  if (!path) return std::unexpected(std::move(path.error()));
  // The constant file path is encoded segment by segment like any other path.
  auto file_path = encode_path_segments(kCanaryFilePath, "path");
  if (!file_path) return std::unexpected(std::move(file_path.error()));

  Json file = Json::object();
  file["message"] = "quor: verify protected merge boundary";
  // A new UUID goes into the file text on every run; the contents API takes the text
  // base64-encoded.
  file["content"] = util::base64_encode(canary_file_text(util::uuid_v4()));
  file["branch"] = context.branch;
  auto written =
      github_send_json(github, "PUT", github_api_url(github, *path + "/contents/" + *file_path),
                       context.token, std::move(file));
  if (!written) return std::unexpected(std::move(written.error()));
  // The SHA of the commit that adds the file, kept as the record's head_sha.
  const std::string* commit = string_at(*written, {"commit", "sha"});
  if (commit == nullptr) return std::unexpected("GitHub did not return the canary commit SHA.");
  const std::string head_sha = *commit;

  Json pull = Json::object();
  pull["title"] = "Quor ZOLT enforcement canary (safe to close)";
  pull["head"] = context.branch;
  pull["base"] = context.default_branch;
  pull["body"] =
      "Ephemeral verification that GitHub reports this PR blocked until the App-pinned Quor / "
      "ZOLT check exists. No merge is attempted.";
  auto opened = github_send_json(github, "POST", github_api_url(github, *path + "/pulls"),
                                 context.token, std::move(pull));
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto number = non_negative_at(*opened, "number");
  if (!number) return std::unexpected("GitHub did not return the canary PR number.");
  // Set before any poll, so that a failed poll still leaves run_enforcement_canary the number it
  // needs to close the pull request.
  context.pull_number = *number;
  // Kept as whatever JSON GitHub gave, and copied into the record as is; null when absent.
  const Json* pull_url = member_at(*opened, {"html_url"});

  const std::string pull_path = *path + "/pulls/" + std::to_string(*number);
  std::string state(kUnknown);
  std::optional<bool> mergeable;
  // At least one read happens even when max_polls is zero or negative.
  const int polls = std::max(1, options.max_polls);
  for (int i = 0; i < polls; ++i) {
    // There is no pause before the first read. With the defaults, 20 polls 500 ms apart wait at
    // most 19 × 500 ms = 9.5 s in all.
    if (i > 0 && options.poll_interval.count() > 0) {
      std::this_thread::sleep_for(options.poll_interval);
    }
    auto answer = github_get_json(github, github_api_url(github, pull_path), context.token);
    if (!answer) return std::unexpected(std::move(answer.error()));
    const std::string* reported = string_at(*answer, {"mergeable_state"});
    // A missing or non-text state counts as "unknown", so the polling goes on.
    state = reported != nullptr ? *reported : std::string(kUnknown);
    const Json* flag = member_at(*answer, {"mergeable"});
    // mergeable is left empty when GitHub gives no boolean, as it may while still computing.
    mergeable = flag != nullptr && flag->is_boolean() ? std::optional<bool>(flag->get<bool>())
                                                      : std::nullopt;
    // Any known state, "blocked" or not, ends the polling. If every poll reads "unknown", the loop
    // runs out and the check below fails.
    if (state != kUnknown) break;
  }
  // Every state but "blocked", including "clean" or a lasting "unknown", means the gate was not
  // shown to hold.
  if (state != kBlocked) {
    return std::unexpected("GitHub did not report the canary blocked (mergeable_state=" + state +
                           ", mergeable=" + mergeable_text(mergeable) +
                           "). Protect is not verified.");
  }

  Json record = Json::object();
  record["branch"] = context.branch;
  record["head_sha"] = head_sha;
  record["merge_attempted"] = false;
  // Null when the last poll had no boolean "mergeable".
  record["mergeable"] = mergeable ? Json(*mergeable) : Json(nullptr);
  record["mergeable_state"] = state;
  record["proof"] =
      "GitHub's mergeability evaluator refused readiness while the App-pinned required check "
      "was absent.";
  record["pull_number"] = *number;
  record["pull_url"] = pull_url != nullptr ? *pull_url : Json(nullptr);
  record["repo"] = context.repo;
  record["required_check_pinned"] = true;
  record["schema"] = kCanarySchema;
  return record;
}

std::expected<Json, std::string> run_enforcement_canary(const GithubConfig& github,
                                                        std::string_view repo_text,
                                                        const CanaryOptions& options) {
  auto status = read_repo_status(github, repo_text);
  if (!status) return std::unexpected(std::move(status.error()));
  // Refused before any token is requested or anything is written to the repository.
  if (!status->required_check_pinned) return std::unexpected(std::string(kCanaryRefusal));
  auto repo = split_repo(repo_text);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto path = repo_api_path(repo->owner, repo->name);
  if (!path) return std::unexpected(std::move(path.error()));

  // One token serves the whole run, clean-up included, with its write rights limited to this
  // repository.
  auto token = installation_token(
      github, status->installation_id, repo->name,
      Json{{"contents", "write"}, {"pull_requests", "write"}, {"checks", "read"}});
  if (!token) return std::unexpected(std::move(token.error()));
  CanaryContext context{repo->owner,
                        repo->name,
                        std::move(*token),
                        new_canary_branch(),
                        status->default_branch,
                        std::string(repo_text),
                        std::nullopt};

  // The default branch comes from GitHub's answer: it goes into the path segment by segment.
  auto base_path = encode_path_segments(context.default_branch, "default branch");
  if (!base_path) return std::unexpected(std::move(base_path.error()));
  auto head = github_get_json(
      github, github_api_url(github, *path + "/git/ref/heads/" + *base_path), context.token);
  if (!head) return std::unexpected(std::move(head.error()));
  // The default branch's current head commit becomes the canary branch's starting point.
  const std::string* head_sha = string_at(*head, {"object", "sha"});
  if (head_sha == nullptr)
    return std::unexpected("GitHub did not return the protected branch head.");

  Json ref = Json::object();
  // Branching from that head makes the canary file the pull request's only change.
  ref["ref"] = "refs/heads/" + context.branch;
  ref["sha"] = *head_sha;
  auto created = github_send_json(github, "POST", github_api_url(github, *path + "/git/refs"),
                                  context.token, std::move(ref));
  if (!created) return std::unexpected(std::move(created.error()));

  // Every early return above comes before a successful branch creation. From here on the clean-up
  // below runs whether this result is a record or an error.
  auto result = open_canary_pull_request(github, context, options);

  // Clean-up, whatever the result: never left to chance, never reported.
  if (context.pull_number) {
    (void)github_send_json(
        github, "PATCH",
        github_api_url(github, *path + "/pulls/" + std::to_string(*context.pull_number)),
        context.token, Json{{"state", "closed"}});
  }
  // If the branch name cannot be encoded, the delete is skipped without a word.
  if (auto branch_path = encode_path_segments(context.branch, "branch")) {
    (void)github_delete(github, github_api_url(github, *path + "/git/refs/heads/" + *branch_path),
                        context.token);
  }
  // The outcome of the close and delete never changes what is returned.
  return result;
}

}  // namespace quor::github
