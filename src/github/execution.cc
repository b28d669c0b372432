#include "github/execution.h"

#include <utility>
#include <variant>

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

// Lists are read 100 entries a page, GitHub's largest, and at most this many pages.
constexpr size_t kPageSize = 100;
constexpr size_t kMaxPages = 100;

// A payload member that is text; anything else counts as absent.
std::optional<std::string> payload_text(const CanonicalActionEnvelope& envelope,
                                        std::string_view key) {
  const std::string* text = string_at(envelope.payload, {key});
  if (text == nullptr) return std::nullopt;
  return *text;
}

Json value_or_null(const Json* value) { return value != nullptr ? *value : Json(); }

// Whether `text` carries `own`, the gateway's words naming an attempt, whole: followed by the
// text's end or a line break, so that the words for "attempt-1" are not found in those for
// "attempt-12", while a person may add lines to a pull request's body.
bool names_attempt(const std::string* text, std::string_view own) {
  if (text == nullptr) return false;
  for (size_t at = text->find(own); at != std::string::npos; at = text->find(own, at + 1)) {
    const size_t end = at + own.size();
    if (end == text->size() || (*text)[end] == '\n' || (*text)[end] == '\r') return true;
  }
  return false;
}

// The first entry of a GitHub list that `match` accepts, read page by page from `url` (which
// carries its query already) until a page comes back short. Fails with the requests' texts,
// when an answer is not a list, and past kMaxPages pages.
std::expected<std::optional<Json>, std::string> find_listed(
    const GithubConfig& github, const std::string& url, std::string_view token,
    std::string_view what, const std::function<bool(const Json&)>& match) {
  for (size_t page = 1; page <= kMaxPages; ++page) {
    auto listed = github_get_json(
        github, url + "&per_page=" + std::to_string(kPageSize) + "&page=" + std::to_string(page),
        token);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!listed->is_array()) {
      return std::unexpected("GitHub " + std::string(what) + " list is not a list");
    }
    for (const Json& entry : *listed) {
      if (match(entry)) return entry;
    }
    if (listed->size() < kPageSize) return std::nullopt;
  }
  return std::unexpected("GitHub " + std::string(what) + " list runs past " +
                         std::to_string(kPageSize * kMaxPages) + " entries");
}

// Sends the one request that writes, `before_write` first; GitHub's answer is read as JSON. A
// failure says whether the write may have been taken.
std::expected<Json, ReleaseError> send_write(const GithubConfig& github, std::string_view method,
                                             std::string url, std::string_view token,
                                             const Json& body, const BeforeWrite& before_write) {
  if (before_write) {
    if (auto ready = before_write(); !ready) {
      return std::unexpected(ReleaseError{std::move(ready.error()), WriteSent::kNo});
    }
  }
  auto answer = github_request(github, method, std::move(url), token, &body);
  if (!answer) return std::unexpected(ReleaseError{std::move(answer.error()), WriteSent::kMaybe});
  if (answer->status >= 400) {
    const bool refused = answer->status < 500;
    return std::unexpected(ReleaseError{status_error_text(*answer),
                                        refused ? WriteSent::kRefused : WriteSent::kMaybe});
  }
  auto read = read_json_text(answer->body);
  if (!read) return std::unexpected(ReleaseError{std::move(read.error()), WriteSent::kMaybe});
  return std::move(*read);
}

// Why no write can be planned. `unwritable`: no write of the envelope could ever be sent (its
// repository, class, path or branch is refused); else the credential failed.
struct PlanRefusal {
  std::string text;
  bool unwritable = true;
};

// What a file write puts where, with the credential it is made with.
struct FileWrite {
  std::string path;
  std::string content;
  std::string branch;
  std::string message;  // the commit's: it names the attempt
  std::string url;      // the contents URL of the path, without a query
  GithubCredential credential;
};

std::expected<FileWrite, PlanRefusal> plan_file_write(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const RepoName& repo, const std::string& repo_path, const CanonicalActionEnvelope& envelope) {
  FileWrite write;
  write.path =
      payload_text(envelope, "path").value_or(".quor/receipts/" + envelope.attempt_id + ".json");
  auto encoded_path = encode_path_segments(write.path, "path");
  if (!encoded_path) return std::unexpected(PlanRefusal{std::move(encoded_path.error())});
  auto credential =
      github_credential_for(github, fallback_token, repo.owner, repo.name, envelope.action_class);
  if (!credential) return std::unexpected(PlanRefusal{std::move(credential.error()), false});
  write.credential = std::move(*credential);
  write.content =
      payload_text(envelope, "content").value_or(canonical::to_pretty_json(envelope.payload));
  write.branch = envelope.branch.value_or("main");
  write.message = "quor: release " + envelope.attempt_id;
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

Json file_result(const FileWrite& write, const Json* html_url) {
  Json result = Json::object();
  result["executor"] = write.credential.executor;
  result["html_url"] = value_or_null(html_url);
  result["op"] = "put_contents";
  result["path"] = write.path;
  return result;
}

std::expected<Json, ReleaseError> put_contents(const GithubConfig& github, const FileWrite& write,
                                               const BeforeWrite& before_write) {
  // The current file's sha, which GitHub needs to replace it; none for a new file.
  auto current = current_file(github, write);
  if (!current) return std::unexpected(ReleaseError{std::move(current.error())});
  std::optional<std::string> sha;
  if (*current) {
    if (const std::string* found = string_at(**current, {"sha"})) sha = *found;
  }

  Json body = Json::object();
  body["branch"] = write.branch;
  body["content"] = util::base64_encode(write.content);
  body["message"] = write.message;
  if (sha) body["sha"] = *sha;
  auto written = send_write(github, "PUT", write.url, write.credential.token, body, before_write);
  if (!written) return std::unexpected(std::move(written.error()));
  return file_result(write, member_at(*written, {"content", "html_url"}));
}

// This attempt's file write on GitHub: a commit of the path on the branch whose message names
// the attempt (GitHub lists a path's commits newest first), answered with the file's page as a
// write's answer gives it; nothing without such a commit, whatever the file holds.
std::expected<std::optional<Json>, std::string> find_file_write(const GithubConfig& github,
                                                                const std::string& repo_path,
                                                                const FileWrite& write) {
  auto own =
      find_listed(github,
                  github_api_url(github, repo_path + "/commits") +
                      "?sha=" + util::percent_encode(write.branch) +
                      "&path=" + util::percent_encode(write.path),
                  write.credential.token, "commit", [&](const Json& commit) {
                    return names_attempt(string_at(commit, {"commit", "message"}), write.message);
                  });
  if (!own) return std::unexpected(std::move(own.error()));
  if (!*own) return std::nullopt;
  auto current = current_file(github, write);
  if (!current) return std::unexpected(std::move(current.error()));
  return file_result(write, *current ? member_at(**current, {"html_url"}) : nullptr);
}

// What a pull request write opens.
struct PullWrite {
  std::string head;
  std::string base;
  std::string title;
  std::string body;  // names the attempt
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

// This attempt's pull request on GitHub: one of the write's head and base, open or closed,
// whose body names the attempt; else nothing. GitHub's filters name a head "owner:branch".
std::expected<std::optional<Json>, std::string> find_pull_write(const GithubConfig& github,
                                                                const GithubCredential& credential,
                                                                std::string_view owner,
                                                                const std::string& repo_path,
                                                                const PullWrite& write) {
  const std::string head = write.head.find(':') == std::string::npos
                               ? std::string(owner) + ":" + write.head
                               : write.head;
  auto own = find_listed(github,
                         github_api_url(github, repo_path + "/pulls") +
                             "?state=all&head=" + util::percent_encode(head) +
                             "&base=" + util::percent_encode(write.base),
                         credential.token, "pull request", [&](const Json& pull) {
                           return names_attempt(string_at(pull, {"body"}), write.body);
                         });
  if (!own) return std::unexpected(std::move(own.error()));
  if (!*own) return std::nullopt;
  return pull_result(credential, **own);
}

std::expected<Json, ReleaseError> open_pull(const GithubConfig& github,
                                            const GithubCredential& credential,
                                            const std::string& repo_path, const PullWrite& write,
                                            const BeforeWrite& before_write) {
  Json body = Json::object();
  body["base"] = write.base;
  body["body"] = write.body;
  body["head"] = write.head;
  body["title"] = write.title;
  auto answer = send_write(github, "POST", github_api_url(github, repo_path + "/pulls"),
                           credential.token, body, before_write);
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
std::expected<std::optional<PlannedRelease>, PlanRefusal> plan_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const CanonicalActionEnvelope& envelope) {
  if (!envelope.repo) return std::unexpected(PlanRefusal{"envelope missing repo"});
  auto repo = split_repo(*envelope.repo);
  if (!repo) return std::unexpected(PlanRefusal{std::move(repo.error())});

  const WriteOperation operation = write_operation_for(envelope.action_class);
  switch (operation) {
    case WriteOperation::kRead:
      return std::nullopt;
    case WriteOperation::kRefused:
      if (envelope.action_class == ActionClass::kMergeToProtectedBranch) {
        return std::unexpected(
            PlanRefusal{"merge requires a pull number; use open_pr then a human merge gate"});
      }
      return std::unexpected(PlanRefusal{std::string(envelope.action_class.name()) +
                                         " is not a Quor-executed GitHub write"});
    case WriteOperation::kPullRequest:
    case WriteOperation::kContents:
    case WriteOperation::kWorkflowContents:
      break;
  }

  // Owner and name are checked before any token is asked for.
  auto repo_path = repo_api_path(repo->owner, repo->name);
  if (!repo_path) return std::unexpected(PlanRefusal{std::move(repo_path.error())});
  if (operation == WriteOperation::kPullRequest) {
    auto credential = github_credential_for(github, fallback_token, repo->owner, repo->name,
                                            ActionClass::kOpenPr);
    if (!credential) return std::unexpected(PlanRefusal{std::move(credential.error()), false});
    auto pull = plan_pull_write(envelope);
    if (!pull) return std::unexpected(PlanRefusal{std::move(pull.error())});
    return PlannedRelease{*repo_path, repo->owner,
                          std::pair(std::move(*pull), std::move(*credential))};
  }
  auto file = plan_file_write(github, fallback_token, *repo, *repo_path, envelope);
  if (!file) return std::unexpected(std::move(file.error()));
  return PlannedRelease{*repo_path, repo->owner, std::move(*file)};
}

// This attempt's write as GitHub holds it; nothing when it holds none.
std::expected<std::optional<Json>, std::string> find_planned(const GithubConfig& github,
                                                             const PlannedRelease& plan) {
  if (const auto* file = std::get_if<FileWrite>(&plan.write)) {
    return find_file_write(github, plan.repo_path, *file);
  }
  const auto& [pull, credential] = std::get<std::pair<PullWrite, GithubCredential>>(plan.write);
  return find_pull_write(github, credential, plan.owner, plan.repo_path, pull);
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
  auto opened = open_pull(github, credential, *repo_path, *pull, {});
  if (!opened) return std::unexpected(std::move(opened.error().text));
  return std::move(*opened);
}

std::expected<Json, ReleaseError> execute_github_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const CanonicalActionEnvelope& envelope, Release release, const BeforeWrite& before_write) {
  auto planned = plan_release(github, fallback_token, envelope);
  if (!planned) return std::unexpected(ReleaseError{std::move(planned.error().text)});
  if (!*planned) {
    Json result = Json::object();
    result["executor"] = kAppExecutor;
    result["op"] = "read";
    result["repo"] = *envelope.repo;
    return result;
  }
  const PlannedRelease& plan = **planned;
  if (release == Release::kLookFirst) {
    auto found = find_planned(github, plan);
    if (!found) return std::unexpected(ReleaseError{std::move(found.error())});
    if (*found) return std::move(**found);
  }
  if (const auto* file = std::get_if<FileWrite>(&plan.write)) {
    return put_contents(github, *file, before_write);
  }
  const auto& [pull, credential] = std::get<std::pair<PullWrite, GithubCredential>>(plan.write);
  return open_pull(github, credential, plan.repo_path, pull, before_write);
}

std::expected<std::optional<Json>, std::string> find_github_release(
    const GithubConfig& github, const std::optional<std::string>& fallback_token,
    const CanonicalActionEnvelope& envelope) {
  auto planned = plan_release(github, fallback_token, envelope);
  if (!planned) {
    if (planned.error().unwritable) return std::nullopt;
    return std::unexpected(std::move(planned.error().text));
  }
  if (!*planned) return std::nullopt;
  return find_planned(github, **planned);
}

}  // namespace quor::github
