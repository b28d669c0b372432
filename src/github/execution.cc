#include "github/execution.h"

#include "canonical/json_writer.h"
#include "github/base_url.h"
#include "github/json_access.h"
#include "github/repo_path.h"
#include "github/transport.h"
#include "util/base64.h"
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

std::expected<Json, std::string> put_contents(const GithubConfig& github,
                                              const std::optional<std::string>& fallback_token,
                                              const RepoName& repo, const std::string& repo_path,
                                              const CanonicalActionEnvelope& envelope) {
  const std::string path =
      payload_text(envelope, "path").value_or(".quor/receipts/" + envelope.attempt_id + ".json");
  auto encoded_path = encode_path_segments(path, "path");
  if (!encoded_path) return std::unexpected(std::move(encoded_path.error()));
  auto credential =
      github_credential_for(github, fallback_token, repo.owner, repo.name, envelope.action_class);
  if (!credential) return std::unexpected(std::move(credential.error()));

  const std::string content =
      payload_text(envelope, "content").value_or(canonical::to_pretty_json(envelope.payload));
  const std::string branch = envelope.branch.value_or("main");
  const std::string url = github_api_url(github, repo_path + "/contents/" + *encoded_path);

  // The current file's sha, which GitHub needs to replace it; none for a new file.
  std::optional<std::string> sha;
  auto current = github_request(github, "GET", url + "?ref=" + util::percent_encode(branch),
                                credential->token);
  if (!current) return std::unexpected(std::move(current.error()));
  if (current->status != 404) {
    if (current->status >= 400) return std::unexpected(status_error_text(*current));
    auto file = read_json_text(current->body);
    if (!file) return std::unexpected(std::move(file.error()));
    if (const std::string* found = string_at(*file, {"sha"})) sha = *found;
  }

  Json body = Json::object();
  body["branch"] = branch;
  body["content"] = util::base64_encode(content);
  body["message"] = "quor: release " + envelope.attempt_id;
  if (sha) body["sha"] = *sha;
  auto written = github_send_json(github, "PUT", url, credential->token, std::move(body));
  if (!written) return std::unexpected(std::move(written.error()));

  Json result = Json::object();
  result["executor"] = credential->executor;
  result["html_url"] = value_or_null(member_at(*written, {"content", "html_url"}));
  result["op"] = "put_contents";
  result["path"] = path;
  return result;
}

}  // namespace

std::expected<Json, std::string> open_release_pr(const GithubConfig& github,
                                                 const GithubCredential& credential,
                                                 std::string_view owner, std::string_view name,
                                                 const CanonicalActionEnvelope& envelope) {
  const std::string title = payload_text(envelope, "title").value_or("Quor-released change");
  if (!envelope.branch) return std::unexpected("open_pr needs branch");
  auto repo_path = repo_api_path(owner, name);
  if (!repo_path) return std::unexpected(std::move(repo_path.error()));
  Json body = Json::object();
  body["base"] = payload_text(envelope, "base").value_or("main");
  body["body"] = "Exact-payload receipt attempt " + envelope.attempt_id;
  body["head"] = *envelope.branch;
  body["title"] = title;
  auto answer = github_send_json(github, "POST", github_api_url(github, *repo_path + "/pulls"),
                                 credential.token, body);
  if (!answer) return std::unexpected(std::move(answer.error()));
  Json result = Json::object();
  result["executor"] = credential.executor;
  result["html_url"] = value_or_null(member_at(*answer, {"html_url"}));
  result["number"] = value_or_null(member_at(*answer, {"number"}));
  result["op"] = "open_pr";
  return result;
}

std::expected<Json, std::string> execute_github_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const CanonicalActionEnvelope& envelope) {
  if (!envelope.repo) return std::unexpected("envelope missing repo");
  auto repo = split_repo(*envelope.repo);
  if (!repo) return std::unexpected(std::move(repo.error()));

  const WriteOperation operation = write_operation_for(envelope.action_class);
  switch (operation) {
    case WriteOperation::kRead: {
      Json result = Json::object();
      result["executor"] = kAppExecutor;
      result["op"] = "read";
      result["repo"] = *envelope.repo;
      return result;
    }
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
    return open_release_pr(github, *credential, repo->owner, repo->name, envelope);
  }
  return put_contents(github, fallback_token, *repo, *repo_path, envelope);
}

}  // namespace quor::github
