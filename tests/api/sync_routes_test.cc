// Syncing GitHub projects through the real gateway binary, with the GitHub fake as GitHub.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "api/project_routes_testing.h"
#include "canonical/json_writer.h"
#include "runtime/fault_testing.h"
#include "service/attempts.h"
#include "support/git_repo.h"

namespace quor::api::testing {
namespace {

const std::string kProject = "project-gh";

// Reduced events in GitHub's shapes: three writes, one event that is not a write and one
// whose id is a number (neither gives an attempt).
Json sample_events() {
  // Five events, in the order GitHub lists them. 9001, 9002 and 9003 become attempts named
  // "github-" plus their id, so one sync answers imported 3. 9004 creates a tag and 9005 has a
  // numeric id, so skipped is 2. A second sync skips all 5: three are already imported and two
  // never become attempts.
  return parse_body(R"([
    {"id": "9001", "type": "PushEvent", "actor": {"login": "dev"},
     "payload": {"ref": "refs/heads/main", "head": "abc123"}},
    {"id": "9002", "type": "PullRequestEvent", "actor": {"login": "dev"},
     "payload": {"action": "opened", "pull_request": {"title": "Add billing",
                 "head": {"ref": "feature/billing"}, "html_url": "https://github.com/acme/api/pull/1"}}},
    {"id": "9003", "type": "WorkflowRunEvent",
     "payload": {"workflow_run": {"name": "CI"}}},
    {"id": "9004", "type": "CreateEvent", "payload": {"ref_type": "tag", "ref": "v1"}},
    {"id": 9005, "type": "PushEvent", "payload": {"ref": "refs/heads/main"}}])");
}

// Each test's fake knows acme/api and serves the sample events before the gateway starts. A test
// that calls set_events again replaces that list before start().
class Sync : public ProjectRoutes {
 protected:
  Sync() {
    fake_.add_repo("acme/api");
    fake_.set_events("acme/api", sample_events());
  }
  // sync_ok expects a 200 answer and returns its parsed body. sync returns the raw response for
  // tests that check refusals.
  Json sync_ok(const std::string& id) { return post_ok("/api/projects/" + id + "/sync"); }
  ClientResponse sync(const std::string& id) { return post("/api/projects/" + id + "/sync"); }
};

TEST_F(Sync, EventsBecomeAttemptsOfTheProjectOnce) {
  // An enforce project that protects pull requests: an imported one waits for review.
  seed([](runtime::Runtime& rt) {
    // Seeded into the runtime before start(), so the gateway opens with the project already in
    // enforce mode and open_pr protected.
    ASSERT_TRUE(rt.projects().put(project_record(kProject, "github", "acme/api")));
    ASSERT_TRUE(rt.set_mode(kProject, records::GatewayMode::kEnforce, "ops"));
    ASSERT_TRUE(rt.set_protected_classes(kProject, {"open_pr"}));
  });
  start(Credential::kDevelopment);

  const ClientResponse first = sync(kProject);
  ASSERT_EQ(first.status, 200) << first.body;
  const Json answer = parse_body(first.body);
  // Parsing the answer and writing it back in compact canonical form gives the same bytes. So the
  // route writes no whitespace and sorts its keys.
  EXPECT_EQ(first.body, canonical::to_compact_json(answer));  // keys in bytewise order
  EXPECT_EQ(answer.at("imported"), 3);
  EXPECT_EQ(answer.at("skipped"), 2);
  EXPECT_EQ(answer.at("project").at("id"), kProject);
  ASSERT_TRUE(answer.at("project").at("last_sync_at").is_string());
  // The reason and message of 9004 and 9005 never reach the decisions table. Only the three write
  // events gave rows.
  EXPECT_EQ(sql("SELECT attempt_id FROM decisions ORDER BY attempt_id"),
            (std::vector<std::string>{"github-9001", "github-9002", "github-9003"}));

  // Decided in the project's enforce mode: each write waits for review, and its envelope
  // names the project.
  EXPECT_EQ(sql("SELECT json_extract(json, '$.mode') || ' ' || json_extract(json, '$.status') "
                "FROM decisions"),
            std::vector<std::string>(3, "enforce REVIEW_REQUIRED"));
  // Export order is not asserted, so the pending ids are sorted before comparing.
  const Json evidence = parse_body(get("/api/evidence/export").body);
  std::vector<std::string> pending;
  for (const Json& item : evidence.at("pending")) {
    pending.push_back(item.at("attempt_id").get<std::string>());
  }
  std::sort(pending.begin(), pending.end());
  EXPECT_EQ(pending, (std::vector<std::string>{"github-9001", "github-9002", "github-9003"}));
  // 9002 is the pull request event. It is held under open_pr, and its payload carries the project
  // id of the import, not one taken from the event.
  const Json held = parse_body(get("/api/reviews/github-9002/payload").body);
  EXPECT_EQ(held.at("envelope").at("payload").at("project_id"), kProject);
  EXPECT_EQ(held.at("envelope").at("action_class"), "open_pr");
  EXPECT_TRUE(fake_.created_branches("acme/api").empty());
  // Every request the fake saw was the events read. The sync posts no check run and creates no
  // branch for what it imports.
  for (const RecordedRequest& request : fake_.requests()) {
    EXPECT_EQ(request.path, "/repos/acme/api/events") << "no check run for imported events";
  }

  // Again: nothing new, and the stamp moves on.
  const Json second = sync_ok(kProject);
  EXPECT_EQ(second.at("imported"), 0);
  EXPECT_EQ(second.at("skipped"), 5);
  EXPECT_GE(second.at("project").at("last_sync_at").get<std::string>(),
            answer.at("project").at("last_sync_at").get<std::string>());
  EXPECT_EQ(sql("SELECT count(*) FROM decisions"), std::vector<std::string>{"3"});
}

// An imported event already happened on GitHub: approving its hold records the review and
// writes nothing there, though the gateway holds a token that could.
TEST_F(Sync, ApprovingAnImportedEventWritesNothingToGithub) {
  // No mode is set here, but the three classes the writes fall under are protected, so all three
  // imports are held.
  seed([](runtime::Runtime& rt) {
    ASSERT_TRUE(rt.projects().put(project_record(kProject, "github", "acme/api")));
    ASSERT_TRUE(rt.set_protected_classes(
        kProject, {"apply_patch_to_branch", "open_pr", "modify_github_actions"}));
  });
  start(Credential::kDevelopment);
  ASSERT_EQ(sync_ok(kProject).at("imported"), 3);
  const Json evidence = parse_body(get("/api/evidence/export").body);
  // Each pending item reports binds_execution false, because the event already ran on GitHub.
  ASSERT_EQ(evidence.at("pending").size(), 3u);
  for (const Json& item : evidence.at("pending")) {
    EXPECT_EQ(item.at("binds_execution"), false) << item.at("attempt_id");
  }

  fake_.clear_requests();
  for (const char* id : {"github-9001", "github-9002", "github-9003"}) {
    SCOPED_TRACE(id);
    const std::string approve = std::string("/api/reviews/") + id + "/approve";
    // The first approval is recorded. A second one on the same id is refused, because the attempt
    // has left escrow.
    const Json answer = post_ok(approve, R"({"reviewer_id": "rev", "reason": "seen"})");
    EXPECT_EQ(answer.at("status"), "recorded");
    EXPECT_EQ(answer.at("receipt").at("review").at("approved"), true);
    EXPECT_EQ(post(approve, R"({"reviewer_id": "rev", "reason": "again"})").body,
              std::string(R"({"error":"attempt )") + id + R"( is not in escrow"})");
  }
  // After all three approvals there is no request to GitHub, no pull request and no receipt file
  // committed to main.
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_TRUE(fake_.pulls("acme/api").empty());
  EXPECT_FALSE(fake_.file("acme/api", "main", ".quor/receipts/github-9001.json").has_value());
}

// An envelope posted under an id of the import's is refused, so the event it names is still
// imported by the next sync.
TEST_F(Sync, ACallerCannotTakeTheIdOfAnEventBeforeItIsImported) {
  start(Credential::kDevelopment);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");
  // "github-9001" has the form the import uses for ids. Posting an envelope under it is refused
  // with kReservedAttemptId, so nothing is stored under that id.
  const ClientResponse taken = post(
      "/api/attempts",
      R"({"envelope_version": "1", "attempt_id": "github-9001", "agent_id": "codex",)"
      R"( "tool_id": "github", "action_class": "read_files", "resource_scope": "repo:acme/api",)"
      R"( "environment": "dev", "repo": "acme/api", "branch": "main", "base_sha": null,)"
      R"( "head_sha": null, "tool_schema_hash": "sha256:x", "policy_id": "p",)"
      R"( "policy_version": "1", "payload": {}})");
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(parse_body(taken.body).at("error"), std::string(service::kReservedAttemptId));

  // The event the caller tried to claim is imported like the others.
  EXPECT_EQ(sync_ok(id).at("imported"), 3);
  EXPECT_EQ(sql("SELECT attempt_id FROM decisions ORDER BY attempt_id"),
            (std::vector<std::string>{"github-9001", "github-9002", "github-9003"}));
}

TEST_F(Sync, AnAnswerThatIsNotAListImportsNothingAndStillStamps) {
  // GitHub answers with an object instead of a list. There is nothing to walk, so imported and
  // skipped are both 0, yet last_sync_at is set.
  fake_.set_events("acme/api", Json({{"message", "Not a list"}}));
  start(Credential::kDevelopment);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");
  const Json answer = sync_ok(id);
  EXPECT_EQ(answer.at("imported"), 0);
  EXPECT_EQ(answer.at("skipped"), 0);
  EXPECT_TRUE(answer.at("project").at("last_sync_at").is_string());
}

// The project cannot be stamped: the route fails, the attempts decided stay, the stamp does
// not move.
TEST_F(Sync, AStoreRefusalOfTheProjectLeavesItUnstamped) {
  start(Credential::kDevelopment);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");
  // Makes the store refuse writes to this project's row only.
  runtime::testing::refuse_writes(db_, "projects", "id", id);
  const ClientResponse response = sync(id);
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(response.body.find(runtime::testing::kRefusedText), std::string::npos) << response.body;
  // The three attempts were decided before the project was stamped, and the refusal keeps them.
  // last_sync_at stays SQL NULL, which sql() renders as "<null>".
  EXPECT_EQ(sql("SELECT count(*) FROM decisions"), std::vector<std::string>{"3"});
  EXPECT_EQ(sql("SELECT json_extract(json, '$.last_sync_at') FROM projects"),
            std::vector<std::string>{"<null>"});
}

// Refusals: which text, and whether GitHub was asked at all. last_sync_at stays unset.
TEST_F(Sync, Refusals) {
  // A watch folder is passed to every gateway started in the loop through QUOR_WATCH_DIR.
  test_support::TempFolder watched;
  // A vault token exists and the fake accepts it. So the token cases do not fail for want of a
  // credential; they fail on the repo check.
  fake_.add_user_token("ghp_vault");
  seed([](runtime::Runtime& rt) { ASSERT_TRUE(rt.github().store_token("ghp_vault")); });
  // A GitHub project without a repo cannot come from create(), so it is stored directly.
  put_project(project_record("project-norepo", "github", std::nullopt));
  struct Case {
    const char* name;
    Credential credential;
    std::string body;   // creates the project; empty: the project without repo
    std::string error;  // empty: the request's text, whatever it is
    bool reaches_github = false;
  };
  const std::string kInstall =
      "Install the GitHub App first, or connect a local/dev fallback token.";
  const std::string kOnlyGithub = "Only GitHub projects pull from GitHub.";
  // Malformed repos and non-GitHub kinds are refused before any request. Only "App not installed"
  // reaches GitHub, and its error text is left unchecked.
  const Case cases[] = {
      {"App: a repo without a slash, vault token present", Credential::kApp,
       R"({"kind": "github", "repo": "acmeapi"})", "repo must be owner/name"},
      {"App: a repo climbing out of its path", Credential::kApp,
       R"({"kind": "github", "repo": "a/../../user"})", "repo must be owner/name"},
      {"App not installed", Credential::kApp, R"({"kind": "github", "repo": "acme/api"})", "",
       true},
      {"token: a repo climbing out of its path", Credential::kDevelopment,
       R"({"kind": "github", "repo": "a/../../user"})", "repo must be owner/name"},
      {"no repo", Credential::kApp, "", "This project has no GitHub repo attached."},
      {"a room", Credential::kApp, R"({"kind": "computer_use", "name": "acme/api"})", kOnlyGithub},
      {"the workspace", Credential::kApp, R"({"kind": "workspace"})", kOnlyGithub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh gateway per case, under that case's credential. gateway_.reset() at the end of the
    // loop stops it.
    start(c.credential, {{"QUOR_WATCH_DIR", watched.path()}});
    const std::string id = c.body.empty() ? "project-norepo" : create(c.body);
    fake_.clear_requests();
    const ClientResponse response = sync(id);
    EXPECT_EQ(response.status, 400);
    const Json answer = parse_body(response.body);
    ASSERT_TRUE(answer.contains("error")) << response.body;
    if (!c.error.empty()) {
      EXPECT_EQ(answer.at("error"), c.error);
    }
    // GitHub was asked exactly when the case says so. Even then, no request read the events.
    EXPECT_EQ(fake_.requests().empty(), !c.reaches_github);
    for (const RecordedRequest& request : fake_.requests()) {
      EXPECT_EQ(request.path.find("/events"), std::string::npos) << request.path;
    }
    // Attaching an agent answers with the project, which shows last_sync_at still unset after the
    // refusal.
    EXPECT_TRUE(post_ok("/api/projects/" + id + "/agents", R"({"agent": "codex"})")
                    .at("last_sync_at")
                    .is_null());
    gateway_.reset();
  }
  // Across all seven refusals, no attempt was decided.
  EXPECT_TRUE(sql("SELECT attempt_id FROM decisions").empty());
}

// The vault token is not there: the development fallback of the environment is missing too.
TEST_F(Sync, WithoutAnyCredentialNothingIsSent) {
  // kNone starts without any credential: no vault token and no development token.
  start(Credential::kNone);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");
  const ClientResponse response = sync(id);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body,
            R"({"error":"Install the GitHub App first, or connect a local/dev fallback token."})");
  EXPECT_TRUE(fake_.requests().empty());
  // An unknown project id is refused with its own message.
  EXPECT_EQ(sync("project-none").body, R"({"error":"no project project-none"})");
}

}  // namespace
}  // namespace quor::api::testing
