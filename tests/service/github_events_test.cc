#include "service/github_events.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "runtime/fault_testing.h"
#include "runtime/group_commit_testing.h"
#include "runtime/runtime_testing.h"
#include "service/service_testing.h"

namespace quor::service {
namespace {

using canonical::Json;
using testing::FakeAnswer;
using testing::parse_json;
using testing::RecordedRequest;
using testing::ServiceTest;

constexpr std::string_view kUserToken = "ghp_user";

Json events_json() {
  return parse_json(R"([
    {"id":"1","type":"PushEvent","actor":{"login":"dev"},
     "payload":{"ref":"refs/heads/main","head":"abc","commits":[{"message":"fix"}]}},
    {"id":"2","type":"CreateEvent","payload":{"ref_type":"tag"}},
    {"id":"3","type":"PullRequestEvent","payload":{"action":"opened",
     "pull_request":{"title":"T","head":{"ref":"feature/x"}}}},
    {"id":4,"type":"PushEvent"},
    {"id":"5","type":"CheckRunEvent","payload":{"check_run":{"name":"lint"}}}])");
}

std::vector<Json> events() {
  std::vector<Json> out;
  for (const Json& e : events_json()) out.push_back(e);
  return out;
}

class GithubEventsTest : public ServiceTest {
 protected:
  GithubEventsTest() {
    project_ = put_project("project-gh", "github", "acme/site");
    fake_.set_events("acme/site", events_json());
  }

  std::vector<std::string> decided() {
    return db().raw_query("SELECT attempt_id FROM decisions ORDER BY attempt_id");
  }

  records::ProjectRecord stored_project() {
    auto project = rt()->projects().get(project_.id);
    EXPECT_TRUE(project.has_value());
    return project ? *project : records::ProjectRecord{};
  }

  records::ProjectRecord project_;
};

TEST_F(GithubEventsTest, EachEventIsDecidedOnceAndTheProjectStamped) {
  ServiceConfig settings = app_settings();
  settings.github.checks = true;
  configure(settings);
  auto synced = import_github_events(services(), project_, events());
  ASSERT_TRUE(synced.has_value()) << synced.error().message;
  EXPECT_EQ(synced->counts.imported, 3u);
  EXPECT_EQ(synced->counts.skipped, 2u);
  EXPECT_THAT(decided(), ::testing::ElementsAre("github-1", "github-3", "github-5"));
  ASSERT_TRUE(synced->project.last_sync_at.has_value());
  EXPECT_EQ(stored_project().last_sync_at, synced->project.last_sync_at);
  auto envelope = rt()->envelope("github-3");
  ASSERT_TRUE(envelope.has_value());
  EXPECT_EQ(envelope->payload["project_id"], "project-gh");
  EXPECT_TRUE(fake_.requests().empty()) << "an imported event published a check run";

  // Again: everything is already stored, and the stamp moves on.
  const auto first = *synced->project.last_sync_at;
  synced = import_github_events(services(), project_, events());
  ASSERT_TRUE(synced.has_value()) << synced.error().message;
  EXPECT_EQ(synced->counts.imported, 0u);
  EXPECT_EQ(synced->counts.skipped, 5u);
  const records::ProjectRecord stamped = stored_project();
  ASSERT_TRUE(stamped.last_sync_at.has_value());
  EXPECT_GE(*stamped.last_sync_at, first);
  EXPECT_EQ(decided().size(), 3u);

  // No events at all still stamps.
  synced = import_github_events(services(), project_, {});
  ASSERT_TRUE(synced.has_value()) << synced.error().message;
  EXPECT_EQ(synced->counts.imported + synced->counts.skipped, 0u);
}

TEST_F(GithubEventsTest, AFailedLookUpStopsTheImportInsteadOfDecidingAgain) {
  // A stored attempt whose row cannot be read: it must not be evaluated a second time.
  db().raw_execute("INSERT INTO envelopes (attempt_id, json) VALUES ('github-3', 'enc:v1:bad')");
  auto synced = import_github_events(services(), project_, events());
  ASSERT_FALSE(synced.has_value());
  EXPECT_FALSE(synced.error().message.empty());
  EXPECT_THAT(decided(), ::testing::ElementsAre("github-1"));
  EXPECT_EQ(db().raw_query("SELECT json FROM envelopes WHERE attempt_id = 'github-3'"),
            std::vector<std::string>{"enc:v1:bad"});
  EXPECT_FALSE(stored_project().last_sync_at.has_value());
}

TEST_F(GithubEventsTest, AnEvaluationFailureStopsTheImportAndLeavesEarlierAttempts) {
  runtime::testing::refuse_writes(db(), "decisions", "attempt_id", "github-3");
  auto synced = import_github_events(services(), project_, events());
  ASSERT_FALSE(synced.has_value());
  EXPECT_THAT(synced.error().message, ::testing::HasSubstr(runtime::testing::kRefusedText));
  EXPECT_THAT(decided(), ::testing::ElementsAre("github-1"));
  EXPECT_FALSE(stored_project().last_sync_at.has_value());

  records::ProjectRecord without_repo = project_.clone();
  without_repo.repo.reset();
  synced = import_github_events(services(), without_repo, events());
  ASSERT_FALSE(synced.has_value());
  EXPECT_EQ(synced.error().message, "This project has no GitHub repo attached.");
}

// The import goes the road of every decision: one piece of the group committer's transaction.
// Queued behind a held group, it waits in the queue (an import that took the runtime lock
// itself would wait for the lock and never be counted there), and is decided once the group
// goes on.
TEST_F(GithubEventsTest, TheImportIsAPieceOfTheGroupCommit) {
  ASSERT_TRUE(rt()->set_mode("project-gh", records::GatewayMode::kEnforce, "ops").has_value());
  runtime::SharedRuntime& shared = services().runtime;
  ASSERT_TRUE(shared.start().has_value());
  runtime::testing::GroupCommitHold hold(shared);
  ServiceResult<GithubSync> synced = std::unexpected(ServiceError::invalid("not run"));
  std::thread import([&] { synced = import_github_events(services(), project_, events()); });
  {
    SCOPED_TRACE("the import did not queue for the group committer");
    runtime::testing::wait_until_queued(shared, 1);
  }
  hold.release();
  import.join();
  shared.stop();

  ASSERT_TRUE(synced.has_value()) << synced.error().message;
  EXPECT_EQ(synced->counts.imported, 3u);
  EXPECT_THAT(decided(), ::testing::ElementsAre("github-1", "github-3", "github-5"));
  EXPECT_EQ(stored_project().last_sync_at, synced->project.last_sync_at);
  // Held in enforce mode, an imported event is recorded, never executed: its escrow does not
  // bind execution.
  const auto held = runtime::testing::records_of(rt()->list_escrow());
  EXPECT_FALSE(held.empty());
  for (const auto& escrow : held) EXPECT_FALSE(escrow.binds_execution) << escrow.attempt_id;
}

TEST_F(GithubEventsTest, SyncChoosesItsTokenAndRefusesWhatItCannotSync) {
  // With the App: an installation read token of the repository.
  auto synced = sync_github_project(services(), "project-gh");
  ASSERT_TRUE(synced.has_value()) << synced.error().message;
  EXPECT_EQ(synced->counts.imported, 3u);
  EXPECT_TRUE(synced->project.last_sync_at.has_value());
  EXPECT_THAT(request_lines(), ::testing::ElementsAre("GET /repos/acme/site/installation",
                                                      "POST /app/installations/77/access_tokens",
                                                      "GET /repos/acme/site/events?per_page=30"));
  EXPECT_EQ(fake_.requests().back().header("Authorization"),
            "Bearer " + fake_.issued_tokens().back().token);

  // Without the App: the vault's token before the environment's.
  fake_.add_user_token(std::string(kUserToken));
  fake_.add_user_token("ghp_env");
  ServiceConfig settings = app_settings(/*app=*/false);
  settings.github.fallback_token = "ghp_env";
  configure(settings);
  fake_.clear_requests();
  ASSERT_TRUE(sync_github_project(services(), "project-gh").has_value());
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer ghp_env");
  ASSERT_TRUE(rt()->github().store_token(kUserToken).has_value());
  ASSERT_TRUE(sync_github_project(services(), "project-gh").has_value());
  EXPECT_EQ(fake_.requests().back().header("Authorization"), "Bearer " + std::string(kUserToken));

  put_project("project-room", "computer_use", "Lab");
  put_project("project-bare", "github", std::nullopt);
  put_project("project-flat", "github", "acme");
  struct Case {
    const char* label;
    bool app;
    bool token;
    const char* project;
    std::string error;
  };
  const Case kCases[] = {
      {"missing", true, true, "project-none", "no project project-none"},
      {"not GitHub", true, true, "project-room", "Only GitHub projects pull from GitHub."},
      {"no repo", true, true, "project-bare", "This project has no GitHub repo attached."},
      {"App and no slash", true, true, "project-flat", "repo must be owner/name"},
      {"no App, no token", false, false, "project-gh",
       "Install the GitHub App first, or connect a local/dev fallback token."},
  };
  for (const Case& c : kCases) {
    configure(app_settings(c.app));
    if (!c.token) db().raw_execute("DELETE FROM credentials");
    fake_.clear_requests();
    auto refused = sync_github_project(services(), c.project);
    ASSERT_FALSE(refused.has_value()) << c.label;
    EXPECT_EQ(refused.error().message, c.error) << c.label;
    EXPECT_TRUE(fake_.requests().empty()) << c.label;
  }

  configure(app_settings());
  fake_.set_events("acme/site", Json{{"message", "not a list"}});
  synced = sync_github_project(services(), "project-gh");
  ASSERT_TRUE(synced.has_value());
  EXPECT_EQ(synced->counts.imported + synced->counts.skipped, 0u);
  fake_.set_answer("GET", "/repos/acme/site/events", FakeAnswer::status_only(500));
  EXPECT_EQ(sync_github_project(services(), "project-gh").error().message,
            fake_.base_url() + "/repos/acme/site/events?per_page=30: status code 500");
}

TEST_F(GithubEventsTest, SyncReadsGitHubWithoutTheLockAndKeepsChangesMadeMeanwhile) {
  ServiceResult<GithubSync> synced = std::unexpected(ServiceError::invalid("not run"));
  const bool free = lock_free_while_github_answers(
      [&] { synced = sync_github_project(services(), "project-gh"); },
      [](const RecordedRequest& r) { return r.path.ends_with("/events"); });
  EXPECT_TRUE(free);
  ASSERT_TRUE(synced.has_value()) << synced.error().message;

  // An agent attached while the events were read survives the stamp.
  fake_.clear_requests();
  const auto events_read = [](const RecordedRequest& r) { return r.path.ends_with("/events"); };
  fake_.hold(events_read);
  std::thread worker([&] { synced = sync_github_project(services(), "project-gh"); });
  const bool reached = fake_.wait_for_request(events_read, std::chrono::seconds(20));
  if (reached) {
    auto guard = rt();
    auto project = guard->projects().get("project-gh");
    EXPECT_TRUE(project.has_value());
    if (project) {
      project->agents = {"codex"};
      EXPECT_TRUE(guard->projects().put(*project).has_value());
    }
  }
  fake_.release();
  worker.join();
  ASSERT_TRUE(reached) << "the sync never read the events";
  ASSERT_TRUE(synced.has_value());
  EXPECT_THAT(synced->project.agents, ::testing::ElementsAre("codex"));
  EXPECT_THAT(stored_project().agents, ::testing::ElementsAre("codex"));
}

}  // namespace
}  // namespace quor::service
