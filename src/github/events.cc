/*
 * Reads one page of a repository's events and maps each supported event to a write-attempt
 * envelope. list_repo_events returns the raw JSON elements; github_event_to_envelope is then
 * called on each one and picks the action class, branch, link and diff text from the event's type,
 * using pushed_branch, commit_messages and ci_summary for the parts each type needs.
 * new_github_project builds the project record the envelopes name. Nothing here keeps state
 * between calls, and nothing is stored.
 */
#include "github/events.h"

#include "github/base_url.h"
#include "github/json_access.h"
#include "github/repo_path.h"
#include "github/transport.h"
#include "util/random.h"

namespace quor::github {
namespace {

using canonical::Json;
using records::ActionClass;

constexpr std::string_view kHeadsPrefix = "refs/heads/";

// The text at the key path, or `fallback` when string_at finds no text there, so a number or null
// is treated like a missing member.
std::string text_or(const Json& value, std::initializer_list<std::string_view> keys,
                    std::string_view fallback) {
  const std::string* text = string_at(value, keys);
  return text != nullptr ? *text : std::string(fallback);
}

// The branch a pushed ref names. "refs/heads/feature/x" is the branch "feature/x"; any other
// ref keeps only its last segment.
std::string pushed_branch(std::string_view ref) {
  if (ref.starts_with(kHeadsPrefix)) return std::string(ref.substr(kHeadsPrefix.size()));
  // Other refs keep their last segment: "refs/tags/v1" gives "v1", and a ref with no slash, such
  // as "main", is returned whole.
  const size_t slash = ref.rfind('/');
  return std::string(slash == std::string_view::npos ? ref : ref.substr(slash + 1));
}

std::string ci_summary(const Json& event) {
  // The check run's name is consulted only when the workflow's is absent altogether.
  const Json* name = member_at(event, {"payload", "workflow", "name"});
  if (name == nullptr) name = member_at(event, {"payload", "check_run", "name"});
  // A workflow name that is present but not text yields "CI change"; the check run's name is not
  // tried then.
  if (name != nullptr && name->is_string()) return name->get<std::string>();
  return "CI change";
}

}  // namespace

std::expected<std::vector<Json>, std::string> list_repo_events(const GithubConfig& github,
                                                               std::string_view token,
                                                               std::string_view repo_text) {
  auto repo = split_repo(repo_text);
  if (!repo) return std::unexpected(std::move(repo.error()));
  auto path = repo_api_path(repo->owner, repo->name);
  if (!path) return std::unexpected(std::move(path.error()));
  auto answer =
      github_user_get_json(github, github_api_url(github, *path + "/events?per_page=30"), token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  std::vector<Json> events;
  // A JSON answer that is not a list is not an error: it gives an empty list of events.
  if (!answer->is_array()) return events;
  events.reserve(answer->size());
  for (Json& event : *answer) events.push_back(std::move(event));
  return events;
}

std::vector<std::string> commit_messages(const Json& commits) {
  std::vector<std::string> messages;
  if (!commits.is_array()) return messages;
  for (const Json& commit : commits) {
    // The cap is checked before each commit is looked at, so once eight messages are held the walk
    // ends, even if later commits carry messages.
    if (messages.size() == kMaxCommitMessages) break;
    if (const std::string* message = string_at(commit, {"message"})) messages.push_back(*message);
  }
  return messages;
}

std::optional<records::CanonicalActionEnvelope> github_event_to_envelope(
    const GithubConfig& github, std::string_view project_id, std::string_view repo,
    const Json& event) {
  const std::string* id = string_at(event, {"id"});
  const std::string* type = string_at(event, {"type"});
  if (id == nullptr || type == nullptr) return std::nullopt;

  // Built from web_base, so under a test base the links point at the loopback host.
  const std::string repo_page = github.web_base + "/" + std::string(repo);
  ActionClass action_class = ActionClass::kOpenPr;
  std::optional<std::string> branch;
  std::string html_url;
  std::string diff;
  if (*type == "PullRequestEvent") {
    const Json* pull = member_at(event, {"payload", "pull_request"});
    // A missing pull_request reads as an empty object: the branch stays unset, html_url is "", and
    // without an action the diff is "opened: Pull request".
    const Json empty = Json::object();
    const Json& pr = pull != nullptr ? *pull : empty;
    action_class = ActionClass::kOpenPr;
    if (const std::string* head = string_at(pr, {"head", "ref"})) branch = *head;
    html_url = text_or(pr, {"html_url"}, "");
    diff = text_or(event, {"payload", "action"}, "opened") + ": " +
           text_or(pr, {"title"}, "Pull request");
  } else if (*type == "PushEvent") {
    action_class = ActionClass::kApplyPatchToBranch;
    // A missing ref counts as "refs/heads/main". A push to "refs/heads/feature/x" with commit
    // messages "a" and "b" gives the diff "Push to feature/x\na\nb".
    branch = pushed_branch(text_or(event, {"payload", "ref"}, "refs/heads/main"));
    html_url = repo_page;
    diff = "Push to " + *branch;
    const Json* commits = member_at(event, {"payload", "commits"});
    for (const std::string& message :
         commits != nullptr ? commit_messages(*commits) : std::vector<std::string>()) {
      diff += '\n';
      diff += message;
    }
  } else if (type->find("Workflow") != std::string::npos || *type == "CheckRunEvent") {
    action_class = ActionClass::kModifyGithubActions;
    html_url = repo_page + "/actions";
    diff = ci_summary(event);
  } else {
    // Every other event type, even one with a text id and type, gives no envelope.
    return std::nullopt;
  }

  records::CanonicalActionEnvelope envelope;
  envelope.envelope_version = "1";
  // The attempt id depends only on the event's id: event "123" always maps to "github-123", so
  // importing the same event twice yields the same attempt id.
  envelope.attempt_id = std::string(kEventAttemptPrefix) + *id;
  envelope.agent_id = text_or(event, {"actor", "login"}, "github");
  envelope.tool_id = "github";
  envelope.action_class = action_class;
  envelope.resource_scope = "repo:" + std::string(repo);
  envelope.environment = "github";
  envelope.repo = std::string(repo);
  envelope.branch = std::move(branch);
  // head_sha is set only when the payload carries a text "head"; otherwise it keeps its default.
  if (const std::string* head = string_at(event, {"payload", "head"})) envelope.head_sha = *head;
  envelope.tool_schema_hash = kEventToolSchemaHash;
  envelope.policy_id = "quor.github-agent-policy";
  envelope.policy_version = "0.1.0";
  Json payload = Json::object();
  payload["source"] = "github";
  payload["project_id"] = std::string(project_id);
  payload["event_type"] = *type;
  payload["html_url"] = std::move(html_url);
  payload["diff"] = std::move(diff);
  envelope.payload = std::move(payload);
  return envelope;
}

records::ProjectRecord new_github_project(std::string_view repo) {
  records::ProjectRecord project;
  // The id is random, so two calls for the same repository give two different projects.
  project.id = "project-" + util::uuid_v4();
  project.name = std::string(repo);
  project.kind = "github";
  project.repo = std::string(repo);
  project.system = "github";
  project.created_at = records::Timestamp::now();
  return project;
}

}  // namespace quor::github
