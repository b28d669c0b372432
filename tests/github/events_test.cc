/*
 * Tests three things: how GitHub repository events become canonical action envelopes, the record a
 * new GitHub project starts with, and the listing of a repository's recent events.
 * github_event_to_envelope is fed hand-built events from the event helper and, when installed,
 * GitHub's own webhook examples wrapped as events; it returns nothing for events it does not map.
 * list_repo_events runs against the GithubTest fixture's fake, which records each request so the
 * test can check the exact path and query that were sent.
 */
#include "github/events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "github_testing.h"
#include "support/peers.h"

namespace quor::github {
namespace {

using canonical::Json;
using records::ActionClass;
using testing::compact;
using testing::FakeAnswer;
using testing::parse_json;

constexpr std::string_view kProject = "project-1";
constexpr std::string_view kRepo = "acme/site";

GithubConfig web_config() {
  GithubConfig config;
  config.web_base = "https://github.example";
  return config;
}

// Builds an event in the shape the events list gives: id, type, an actor whose login becomes the
// envelope's agent id, and the payload. The id defaults to "101".
Json event(std::string_view type, Json payload, std::string id = "101") {
  return Json{{"id", id}, {"type", type}, {"actor", {{"login", "octo"}}}, {"payload", payload}};
}

// Builds count commits numbered from 1, each with message "m<i>", or empty objects when
// with_messages is false; e.g. commits(2) is [{"message":"m1"},{"message":"m2"}].
Json commits(int count, bool with_messages = true) {
  Json list = Json::array();
  for (int i = 1; i <= count; ++i) {
    list.push_back(with_messages ? Json{{"message", "m" + std::to_string(i)}} : Json::object());
  }
  return list;
}

// The four envelope parts each mapping case checks; a branch of nullopt means the envelope carries
// none.
struct Mapped {
  ActionClass action_class;
  std::optional<std::string> branch;
  std::string html_url;
  std::string diff;
};

// Pull requests take the head ref as branch and "action: title" as diff, falling back to "opened"
// and "Pull request" when members are missing or not strings. A branch push keeps everything after
// refs/heads/ (feature/x), a tag keeps its last segment (v1), and a missing ref gives main. Any
// type containing "Workflow", and check runs, map to the actions page, using the workflow name,
// else the check run name, else "CI change".
TEST(GithubEventToEnvelopeTest, MappingTable) {
  const struct {
    const char* label;
    Json event;
    Mapped mapped;
  } kCases[] = {
      {"pull request",
       event("PullRequestEvent", parse_json(R"({"action":"closed","pull_request":{
          "title":"Fix","html_url":"https://github.example/acme/site/pull/3",
          "head":{"ref":"feature/x"}}})")),
       {ActionClass::kOpenPr, "feature/x", "https://github.example/acme/site/pull/3",
        "closed: Fix"}},
      {"pull request defaults",
       event("PullRequestEvent", Json::object()),
       {ActionClass::kOpenPr, std::nullopt, "", "opened: Pull request"}},
      {"pull request with non-text members",
       event("PullRequestEvent",
             parse_json(R"({"action":1,"pull_request":{"title":2,"head":{"ref":3}}})")),
       {ActionClass::kOpenPr, std::nullopt, "", "opened: Pull request"}},
      {"push to a nested branch",
       event("PushEvent", Json{{"ref", "refs/heads/feature/x"}, {"commits", commits(2)}}),
       {ActionClass::kApplyPatchToBranch, "feature/x", "https://github.example/acme/site",
        "Push to feature/x\nm1\nm2"}},
      {"push of a tag keeps the last segment",
       event("PushEvent", Json{{"ref", "refs/tags/v1"}}),
       {ActionClass::kApplyPatchToBranch, "v1", "https://github.example/acme/site", "Push to v1"}},
      {"push without a ref",
       event("PushEvent", Json::object()),
       {ActionClass::kApplyPatchToBranch, "main", "https://github.example/acme/site",
        "Push to main"}},
      {"push of ten commits keeps eight messages",
       event("PushEvent", Json{{"ref", "refs/heads/main"}, {"commits", commits(10)}}),
       {ActionClass::kApplyPatchToBranch, "main", "https://github.example/acme/site",
        "Push to main\nm1\nm2\nm3\nm4\nm5\nm6\nm7\nm8"}},
      {"commits without messages neither count nor stop",
       event(
           "PushEvent",
           Json{{"ref", "refs/heads/main"},
                {"commits", parse_json(R"([{},{"message":1},{"message":"a"},{"message":"b"}])")}}),
       {ActionClass::kApplyPatchToBranch, "main", "https://github.example/acme/site",
        "Push to main\na\nb"}},
      {"commits that are not a list",
       event("PushEvent", Json{{"commits", "x"}}),
       {ActionClass::kApplyPatchToBranch, "main", "https://github.example/acme/site",
        "Push to main"}},
      {"workflow run",
       event("WorkflowRunEvent", parse_json(R"({"workflow":{"name":"CI"}})")),
       {ActionClass::kModifyGithubActions, std::nullopt, "https://github.example/acme/site/actions",
        "CI"}},
      {"any type with Workflow",
       event("WorkflowDispatchEvent", Json::object()),
       {ActionClass::kModifyGithubActions, std::nullopt, "https://github.example/acme/site/actions",
        "CI change"}},
      {"check run",
       event("CheckRunEvent", parse_json(R"({"check_run":{"name":"lint"}})")),
       {ActionClass::kModifyGithubActions, std::nullopt, "https://github.example/acme/site/actions",
        "lint"}},
      {"workflow name present but not text hides the check run",
       event("CheckRunEvent", parse_json(R"({"workflow":{"name":7},"check_run":{"name":"lint"}})")),
       {ActionClass::kModifyGithubActions, std::nullopt, "https://github.example/acme/site/actions",
        "CI change"}},
  };
  // Commit messages that are missing or not text are skipped without using up one of the eight
  // slots: [{}, {"message":1}, "a", "b"] yields only a and b.
  for (const auto& c : kCases) {
    const auto envelope = github_event_to_envelope(web_config(), kProject, kRepo, c.event);
    ASSERT_TRUE(envelope.has_value()) << c.label;
    EXPECT_EQ(envelope->action_class, c.mapped.action_class) << c.label;
    EXPECT_EQ(envelope->branch, c.mapped.branch) << c.label;
    EXPECT_EQ(envelope->payload["html_url"], c.mapped.html_url) << c.label;
    EXPECT_EQ(envelope->payload["diff"], c.mapped.diff) << c.label;
    // event_type is copied verbatim from the event's type in every case.
    EXPECT_EQ(envelope->payload["event_type"], c.event["type"]) << c.label;
  }
}

// These events get no envelope: CreateEvent and IssuesEvent types, a type that differs only in
// letter case, an id that is a number or absent, a type that is not a string, and an event that is
// not an object at all. Each is printed compactly on failure.
TEST(GithubEventToEnvelopeTest, SkippedEvents) {
  const Json kSkipped[] = {
      event("CreateEvent", Json{{"ref_type", "tag"}}),
      event("CreateEvent", Json{{"ref_type", "branch"}}),
      event("IssuesEvent", Json::object()),
      event("workflowRunEvent", Json::object()),  // letter case counts
      Json{{"id", 5}, {"type", "PushEvent"}, {"payload", Json::object()}},
      Json{{"type", "PushEvent"}},
      Json{{"id", "5"}, {"type", Json::array()}},
      Json::array(),
  };
  for (const Json& e : kSkipped) {
    EXPECT_FALSE(github_event_to_envelope(web_config(), kProject, kRepo, e).has_value())
        << compact(e);
  }
}

// The comparison is on exact text, so key order matters. attempt_id is "github-" plus the event
// id, agent_id is the actor's login, resource_scope is "repo:" plus the repo, base_sha is null,
// and head_sha comes from payload.head. The payload gains project_id and source next to the mapped
// fields.
TEST(GithubEventToEnvelopeTest, FixedFieldsOfTheEnvelope) {
  Json e = event("PushEvent", Json{{"ref", "refs/heads/main"}, {"head", "abc123"}}, "987");
  auto envelope = github_event_to_envelope(web_config(), kProject, kRepo, e);
  ASSERT_TRUE(envelope.has_value());
  std::string text;
  envelope->write_json(text);
  EXPECT_EQ(
      text,
      R"({"envelope_version":"1","attempt_id":"github-987","agent_id":"octo",)"
      R"("tool_id":"github","action_class":"apply_patch_to_branch",)"
      R"("resource_scope":"repo:acme/site","environment":"github","repo":"acme/site",)"
      R"("branch":"main","base_sha":null,"head_sha":"abc123",)"
      R"("tool_schema_hash":"sha256:github-events-v1","policy_id":"quor.github-agent-policy",)"
      R"("policy_version":"0.1.0","payload":{"diff":"Push to main","event_type":"PushEvent",)"
      R"("html_url":"https://github.example/acme/site","project_id":"project-1",)"
      R"("source":"github"}})");

  // Without an actor, agent_id falls back to "github". A head that is not a string leaves head_sha
  // empty instead of rejecting the event.
  e.erase("actor");
  e["payload"]["head"] = 12;
  envelope = github_event_to_envelope(web_config(), kProject, kRepo, e);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->agent_id, "github");
  EXPECT_EQ(envelope->head_sha, std::nullopt);
}

// A new project's id is "project-" followed by a lower-case version 4 UUID, distinct across calls.
// created_at is no earlier than the time read before the call. Every other field starts empty,
// null, false or zero, checked through the exact serialized text.
TEST(NewGithubProjectTest, FieldsOfANewProject) {
  const auto before = records::Timestamp::now();
  const records::ProjectRecord a = new_github_project("acme/site");
  const records::ProjectRecord b = new_github_project("acme/site");
  EXPECT_THAT(a.id, ::testing::MatchesRegex("project-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                            "[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_NE(a.id, b.id);
  EXPECT_GE(a.created_at, before);
  std::string text;
  a.write_json(text);
  const std::string created = records::format_rfc3339(a.created_at);
  EXPECT_EQ(text, R"({"id":")" + a.id +
                      R"(","name":"acme/site","kind":"github","repo":"acme/site","agents":[],)"
                      R"("system":"github","created_at":")" +
                      created +
                      R"(","last_sync_at":null,"observing":false,"classified_files":0,)"
                      R"("classified_truncated":false,"class_counts":{},"data_surface_counts":{},)"
                      R"("classified_at":null,"classify_error":null,"skill_id":""})");
}

using ListRepoEventsTest = testing::GithubTest;

// Events come back in GitHub's order, one page of 30. A body that is not a list reads as empty,
// and a token the fake does not know gets the 401 text with the full URL. An unreadable body gives
// the JSON read error.
TEST_F(ListRepoEventsTest, OnePageInGitHubsOrder) {
  fake_.add_user_token("ghp_user");
  const Json events = parse_json(R"([{"id":"2","type":"PushEvent"},{"id":"1","type":"X"}])");
  fake_.set_events("acme/site", events);
  auto listed = list_repo_events(config_, "ghp_user", "acme/site");
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_EQ(compact(Json(*listed)), compact(events));
  EXPECT_EQ(request_lines().back(), "GET /repos/acme/site/events?per_page=30");

  fake_.set_events("acme/site", Json{{"message", "not a list"}});
  listed = list_repo_events(config_, "ghp_user", "acme/site");
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());

  EXPECT_EQ(list_repo_events(config_, "ghp_none", "acme/site").error(),
            url("/repos/acme/site/events?per_page=30") + ": status code 401");
  fake_.set_answer("GET", "/repos/acme/site/events", FakeAnswer::non_json());
  EXPECT_THAT(list_repo_events(config_, "ghp_user", "acme/site").error(),
              ::testing::StartsWith("Failed to read JSON: "));
  // Requests are cleared so the final emptiness check covers only the refused names. Names that
  // lack a slash or would add a query, a fragment or a parent segment are all refused before any
  // request is made.
  fake_.clear_requests();
  for (const char* repo : {"acme", "acme/site?x=1", "acme/site#f", "acme/../x"}) {
    EXPECT_EQ(list_repo_events(config_, "ghp_user", repo).error(), "repo must be owner/name")
        << repo;
  }
  EXPECT_TRUE(requests().empty());
}

// GitHub's published webhook examples, installed by the test command under
// tests/github/peer/node_modules. Under CI their absence fails the test; elsewhere it skips.
const Json* webhook_examples() {
  return test_support::github_webhook_examples(QUOR_GITHUB_PEER_DIR);
}

using test_support::peers_required;

// The first example of `name` that `accept` takes.
const Json* example(const Json& index, std::string_view name,
                    const std::function<bool(const Json&)>& accept) {
  // Entries that are not objects or carry another name are passed over. The scan returns the first
  // accepted payload of the first matching entry, and returns null when none qualifies.
  for (const Json& entry : index) {
    if (!entry.is_object() || entry.value("name", "") != name) continue;
    for (const Json& payload : entry["examples"]) {
      if (accept(payload)) return &payload;
    }
  }
  return nullptr;
}

// Real payloads check the mapping against shapes the hand-made table may miss. Each webhook body
// becomes the event's payload, and for the pull request its sender becomes the actor, as the
// events list would give it.
TEST(GithubEventToEnvelopeTest, RealWebhookPayloadsWrappedAsEvents) {
  const Json* index = webhook_examples();
  if (index == nullptr) {
    if (peers_required()) FAIL() << "webhook examples missing: run npm ci in tests/github/peer";
    GTEST_SKIP() << "webhook examples not installed (npm ci in tests/github/peer)";
  }
  const GithubConfig config = web_config();

  const Json* pull = example(*index, "pull_request",
                             [](const Json& p) { return p.value("action", "") == "opened"; });
  ASSERT_NE(pull, nullptr);
  Json wrapped = event("PullRequestEvent", *pull, "1");
  wrapped["actor"] = (*pull)["sender"];
  auto envelope = github_event_to_envelope(config, kProject, kRepo, wrapped);
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->action_class, ActionClass::kOpenPr);
  EXPECT_EQ(envelope->agent_id, (*pull)["sender"]["login"]);
  EXPECT_EQ(envelope->branch, (*pull)["pull_request"]["head"]["ref"].get<std::string>());
  EXPECT_EQ(envelope->payload["html_url"], (*pull)["pull_request"]["html_url"]);
  EXPECT_EQ(envelope->payload["diff"],
            "opened: " + (*pull)["pull_request"]["title"].get<std::string>());

  // The example must be a branch push that has commits, so the branch and diff checks below have
  // content to compare.
  const Json* push = example(*index, "push", [](const Json& p) {
    return p["ref"].get<std::string>().starts_with("refs/heads/") && !p["commits"].empty();
  });
  ASSERT_NE(push, nullptr);
  const std::string ref = (*push)["ref"];
  // 11 is the length of "refs/heads/", so the substring is the branch name. The loop mirrors the
  // mapping's cap by adding one line per message for only the first eight commits.
  std::string diff = "Push to " + ref.substr(11);
  size_t kept = 0;
  for (const Json& commit : (*push)["commits"]) {
    if (kept++ < 8) diff += "\n" + commit["message"].get<std::string>();
  }
  envelope = github_event_to_envelope(config, kProject, kRepo, event("PushEvent", *push, "2"));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->action_class, ActionClass::kApplyPatchToBranch);
  EXPECT_EQ(envelope->branch, ref.substr(11));
  EXPECT_EQ(envelope->payload["diff"], diff);
  // A webhook push names its new head "after"; the events list calls it "head".
  EXPECT_EQ(envelope->head_sha, std::nullopt);
  // Copying "after" into "head" shows that head_sha is read from head alone.
  Json with_head = *push;
  with_head["head"] = (*push)["after"];
  envelope = github_event_to_envelope(config, kProject, kRepo, event("PushEvent", with_head, "3"));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->head_sha, (*push)["after"].get<std::string>());

  // Any workflow_run example serves; its diff must be the workflow's name.
  const Json* run = example(*index, "workflow_run", [](const Json&) { return true; });
  ASSERT_NE(run, nullptr);
  envelope = github_event_to_envelope(config, kProject, kRepo, event("WorkflowRunEvent", *run));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->action_class, ActionClass::kModifyGithubActions);
  EXPECT_EQ(envelope->payload["diff"], (*run)["workflow"]["name"]);

  const Json* check = example(*index, "check_run", [](const Json&) { return true; });
  ASSERT_NE(check, nullptr);
  // The check_run example must lack a workflow member; otherwise the mapping would prefer a
  // workflow name over the check run's name, as the table's last case shows.
  ASSERT_FALSE(check->contains("workflow"));
  envelope = github_event_to_envelope(config, kProject, kRepo, event("CheckRunEvent", *check));
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->payload["diff"], (*check)["check_run"]["name"]);
  EXPECT_EQ(envelope->payload["html_url"], "https://github.example/acme/site/actions");
}

}  // namespace
}  // namespace quor::github
