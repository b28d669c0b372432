#include "github/execution.h"

#include <utility>
#include <variant>

#include "canonical/json_writer.h"
#include "github/base_url.h"
#include "github/json_access.h"
#include "github/repo_path.h"
#include "github/transport.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/percent.h"

namespace quor::github {
namespace {

using canonical::Json;
using records::ActionClass;
using records::CanonicalActionEnvelope;

// A payload member that is text; anything else counts as absent.
std::optional<std::string> payload_text(const CanonicalActionEnvelope& envelope,
                                        std::string_view key) {
  const std::string* text = string_at(envelope.payload, {key});
  if (text == nullptr) return std::nullopt;
  return *text;
}

Json value_or_null(const Json* value) { return value != nullptr ? *value : Json(); }

// What a file write puts where, with the credential it is made with.
struct FileWrite {
  std::string path;
  std::string content;
  std::string branch;
  std::string url;  // the contents URL of the path, without a query
  GithubCredential credential;
};

std::expected<FileWrite, std::string> plan_file_write(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const RepoName& repo, const std::string& repo_path, const CanonicalActionEnvelope& envelope) {
  FileWrite write;
  write.path =
      payload_text(envelope, "path").value_or(".quor/receipts/" + envelope.attempt_id + ".json");
  auto encoded_path = encode_path_segments(write.path, "path");
  if (!encoded_path) return std::unexpected(std::move(encoded_path.error()));
  auto credential =
      github_credential_for(github, fallback_token, repo.owner, repo.name, envelope.action_class);
  if (!credential) return std::unexpected(std::move(credential.error()));
  write.credential = std::move(*credential);
  write.content =
      payload_text(envelope, "content").value_or(canonical::to_pretty_json(envelope.payload));
  write.branch = envelope.branch.value_or("main");
  write.url = github_api_url(github, repo_path + "/contents/" + *encoded_path);
  return write;
}

// The file on the write's branch as GitHub answers it; nothing when there is none (404).
std::expected<std::optional<Json>, std::string> current_file(const GithubConfig& github,
                                                             const FileWrite& write) {
  auto current =
      github_request(github, "GET", write.url + "?ref=" + util::percent_encode(write.branch),
                     write.credential.token);
  if (!current) return std::unexpected(std::move(current.error()));
  if (current->status == 404) return std::nullopt;
  if (current->status >= 400) return std::unexpected(status_error_text(*current));
  auto file = read_json_text(current->body);
  if (!file) return std::unexpected(std::move(file.error()));
  return std::move(*file);
}

// Whether the file GitHub answered holds exactly `content`: its blob id is git's id of
// `content`, or its Base64 text (GitHub wraps its lines) decodes to `content`. The id also tells
// files over 1 MB, which GitHub answers without their content.
bool holds_content(const Json& file, std::string_view content) {
  if (const std::string* sha = string_at(file, {"sha"});
      sha && *sha == util::git_blob_id(content)) {
    return true;
  }
  const std::string* encoding = string_at(file, {"encoding"});
  const std::string* text = string_at(file, {"content"});
  if (encoding == nullptr || *encoding != "base64" || text == nullptr) return false;
  std::string joined;
  joined.reserve(text->size());
  for (const char c : *text) {
    if (c != '\n' && c != '\r') joined.push_back(c);
  }
  const std::optional<std::string> bytes = util::base64_decode(joined);
  return bytes && *bytes == content;
}

Json file_result(const FileWrite& write, const Json* html_url) {
  Json result = Json::object();
  result["executor"] = write.credential.executor;
  result["html_url"] = value_or_null(html_url);
  result["op"] = "put_contents";
  result["path"] = write.path;
  return result;
}

std::expected<Json, std::string> put_contents(const GithubConfig& github, const FileWrite& write,
                                              const CanonicalActionEnvelope& envelope,
                                              Release release) {
  // The current file's sha, which GitHub needs to replace it; none for a new file.
  auto current = current_file(github, write);
  if (!current) return std::unexpected(std::move(current.error()));
  std::optional<std::string> sha;
  if (*current) {
    if (release == Release::kLookFirst && holds_content(**current, write.content)) {
      return file_result(write, member_at(**current, {"html_url"}));
    }
    if (const std::string* found = string_at(**current, {"sha"})) sha = *found;
  }

  Json body = Json::object();
  body["branch"] = write.branch;
  body["content"] = util::base64_encode(write.content);
  body["message"] = "quor: release " + envelope.attempt_id;
  if (sha) body["sha"] = *sha;
  auto written =
      github_send_json(github, "PUT", write.url, write.credential.token, std::move(body));
  if (!written) return std::unexpected(std::move(written.error()));
  return file_result(write, member_at(*written, {"content", "html_url"}));
}

// What a pull request write opens.
struct PullWrite {
  std::string head;
  std::string base;
  std::string title;
  std::string body;
};

std::expected<PullWrite, std::string> plan_pull_write(const CanonicalActionEnvelope& envelope) {
  if (!envelope.branch) return std::unexpected("open_pr needs branch");
  return PullWrite{*envelope.branch, payload_text(envelope, "base").value_or("main"),
                   payload_text(envelope, "title").value_or("Quor-released change"),
                   "Exact-payload receipt attempt " + envelope.attempt_id};
}

Json pull_result(const GithubCredential& credential, const Json& answer) {
  Json result = Json::object();
  result["executor"] = credential.executor;
  result["html_url"] = value_or_null(member_at(answer, {"html_url"}));
  result["number"] = value_or_null(member_at(answer, {"number"}));
  result["op"] = "open_pr";
  return result;
}

// An open pull request of the write's head and base, or a closed one this write opened; else
// nothing. GitHub names a head by "owner:branch" in the list's filter.
std::expected<std::optional<Json>, std::string> find_pull(const GithubConfig& github,
                                                          const GithubCredential& credential,
                                                          std::string_view owner,
                                                          const std::string& repo_path,
                                                          const PullWrite& write) {
  const std::string head = write.head.find(':') == std::string::npos
                               ? std::string(owner) + ":" + write.head
                               : write.head;
  auto listed = github_get_json(github,
                                github_api_url(github, repo_path + "/pulls") +
                                    "?state=all&head=" + util::percent_encode(head) +
                                    "&base=" + util::percent_encode(write.base) + "&per_page=100",
                                credential.token);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!listed->is_array()) return std::unexpected("GitHub pull request list is not a list");
  const Json* closed_own = nullptr;
  for (const Json& pull : *listed) {
    const std::string* state = string_at(pull, {"state"});
    if (state != nullptr && *state == "open") return pull_result(credential, pull);
    const std::string* body = string_at(pull, {"body"});
    if (closed_own == nullptr && body != nullptr && *body == write.body) closed_own = &pull;
  }
  if (closed_own != nullptr) return pull_result(credential, *closed_own);
  return std::nullopt;
}

std::expected<Json, std::string> open_pull(const GithubConfig& github,
                                           const GithubCredential& credential,
                                           const std::string& repo_path, const PullWrite& write) {
  Json body = Json::object();
  body["base"] = write.base;
  body["body"] = write.body;
  body["head"] = write.head;
  body["title"] = write.title;
  auto answer = github_send_json(github, "POST", github_api_url(github, repo_path + "/pulls"),
                                 credential.token, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return pull_result(credential, *answer);
}

// The write of `envelope` on GitHub as its class names it, before any request: the repository's
// API path and the credential, and then either a file or a pull request.
struct PlannedRelease {
  std::string repo_path;
  std::string owner;
  std::variant<FileWrite, std::pair<PullWrite, GithubCredential>> write;
};

// Nothing for a class that writes nothing (reads); the refusals as execute_github_release's.
std::expected<std::optional<PlannedRelease>, std::string> plan_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const CanonicalActionEnvelope& envelope) {
  if (!envelope.repo) return std::unexpected("envelope missing repo");
  auto repo = split_repo(*envelope.repo);
  if (!repo) return std::unexpected(std::move(repo.error()));

  const WriteOperation operation = write_operation_for(envelope.action_class);
  switch (operation) {
    case WriteOperation::kRead:
      return std::nullopt;
    case WriteOperation::kRefused:
      if (envelope.action_class == ActionClass::kMergeToProtectedBranch) {
        return std::unexpected("merge requires a pull number; use open_pr then a human merge gate");
      }
      return std::unexpected(std::string(envelope.action_class.name()) +
                             " is not a Quor-executed GitHub write");
    case WriteOperation::kPullRequest:
    case WriteOperation::kContents:
    case WriteOperation::kWorkflowContents:
      break;
  }

  // Owner and name are checked before any token is asked for.
  auto repo_path = repo_api_path(repo->owner, repo->name);
  if (!repo_path) return std::unexpected(std::move(repo_path.error()));
  if (operation == WriteOperation::kPullRequest) {
    auto credential = github_credential_for(github, fallback_token, repo->owner, repo->name,
                                            ActionClass::kOpenPr);
    if (!credential) return std::unexpected(std::move(credential.error()));
    auto pull = plan_pull_write(envelope);
    if (!pull) return std::unexpected(std::move(pull.error()));
    return PlannedRelease{*repo_path, repo->owner,
                          std::pair(std::move(*pull), std::move(*credential))};
  }
  auto file = plan_file_write(github, fallback_token, *repo, *repo_path, envelope);
  if (!file) return std::unexpected(std::move(file.error()));
  return PlannedRelease{*repo_path, repo->owner, std::move(*file)};
}

}  // namespace

std::expected<Json, std::string> open_release_pr(const GithubConfig& github,
                                                 const GithubCredential& credential,
                                                 std::string_view owner, std::string_view name,
                                                 const CanonicalActionEnvelope& envelope) {
  auto pull = plan_pull_write(envelope);
  if (!pull) return std::unexpected(std::move(pull.error()));
  auto repo_path = repo_api_path(owner, name);
  if (!repo_path) return std::unexpected(std::move(repo_path.error()));
  return open_pull(github, credential, *repo_path, *pull);
}

std::expected<Json, std::string> execute_github_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const CanonicalActionEnvelope& envelope, Release release) {
  auto planned = plan_release(github, fallback_token, envelope);
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!*planned) {
    Json result = Json::object();
    result["executor"] = kAppExecutor;
    result["op"] = "read";
    result["repo"] = *envelope.repo;
    return result;
  }
  const PlannedRelease& plan = **planned;
  if (const auto* file = std::get_if<FileWrite>(&plan.write)) {
    return put_contents(github, *file, envelope, release);
  }
  const auto& [pull, credential] = std::get<std::pair<PullWrite, GithubCredential>>(plan.write);
  if (release == Release::kLookFirst) {
    auto found = find_pull(github, credential, plan.owner, plan.repo_path, pull);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) return std::move(**found);
  }
  return open_pull(github, credential, plan.repo_path, pull);
}

std::expected<std::optional<Json>, std::string> find_github_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const CanonicalActionEnvelope& envelope) {
  auto planned = plan_release(github, fallback_token, envelope);
  if (!planned) return std::unexpected(std::move(planned.error()));
  if (!*planned) return std::nullopt;
  const PlannedRelease& plan = **planned;
  if (const auto* file = std::get_if<FileWrite>(&plan.write)) {
    auto current = current_file(github, *file);
    if (!current) return std::unexpected(std::move(current.error()));
    if (!*current || !holds_content(**current, file->content)) return std::nullopt;
    return file_result(*file, member_at(**current, {"html_url"}));
  }
  const auto& [pull, credential] = std::get<std::pair<PullWrite, GithubCredential>>(plan.write);
  return find_pull(github, credential, plan.owner, plan.repo_path, pull);
}

}  // namespace quor::github
