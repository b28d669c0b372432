// While observation or sync waits for a slow GitHub, the gateway goes on: a write attempt is
// decided, and an agent attached meanwhile is still on the project afterwards.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "api/project_routes_testing.h"

namespace quor::api::testing {
namespace {

using namespace std::chrono_literals;

class SlowGithub : public ProjectRoutes {
 protected:
  void SetUp() override {
    fake_.add_repo("acme/api");
    fake_.set_tree("acme/api", parse_body(R"({"tree": [{"path": "docs/a.md", "type": "blob"}]})"));
    fake_.set_events(
        "acme/api",
        parse_body(R"([{"id": "1", "type": "PushEvent", "payload": {"ref": "refs/heads/main"}}])"));
    start(Credential::kDevelopment);
    id_ = create(R"({"kind": "github", "repo": "acme/api"})");
  }

  // Runs the route in the background; once its slow request has reached the fake (which holds
  // its answer until released), a write attempt and an agent attachment are answered before
  // the route's own answer.
  Json while_github_is_slow(const std::string& route, const std::string& slow_path,
                            const std::string& agent) {
    fake_.hold("GET", slow_path);
    std::atomic<bool> finished{false};
    auto pending = std::async(std::launch::async, [&] {
      // Patient: GitHub's answer waits for the checks below.
      auto response =
          test_support::fetch(port_, "POST", "/api/projects/" + id_ + route, {}, {}, 120s);
      finished = true;
      return response;
    });
    EXPECT_TRUE(fake_.wait_for_request(
        [&](const RecordedRequest& request) { return request.path == slow_path; }, 60s));

    const ClientResponse attempt =
        post("/v1/write-attempts",
             R"({"origin": "claude_hook", "actor_id": "claude", "operation": "Read",)"
             R"( "payload": {"arguments": {"file_path": "README.md"}, "project_id": "p1"}})");
    EXPECT_EQ(attempt.status, 200) << attempt.body;
    const ClientResponse attached =
        post("/api/projects/" + id_ + "/agents", R"({"agent": ")" + agent + R"("})");
    EXPECT_EQ(attached.status, 200) << attached.body;
    EXPECT_FALSE(finished.load()) << "the route was answered before GitHub";

    fake_.release();
    auto response = pending.get();
    EXPECT_TRUE(response.has_value());
    if (!response) return Json();
    EXPECT_EQ(response->status, 200) << response->body;
    return parse_body(response->body);
  }

  std::string id_;
};

TEST_F(SlowGithub, ObservationKeepsWhatChangedMeanwhile) {
  const Json answer = while_github_is_slow("/observe", "/repos/acme/api/git/trees/main", "claude");
  EXPECT_EQ(answer.at("files"), 1);
  EXPECT_EQ(answer.at("project").at("agents"), Json({"claude"}));
  const Json stored = post_ok("/api/projects/" + id_ + "/agents", R"({"agent": "claude"})");
  EXPECT_EQ(stored.at("agents"), Json({"claude"}));
  EXPECT_EQ(stored.at("classified_files"), 1);
}

TEST_F(SlowGithub, SyncKeepsWhatChangedMeanwhile) {
  observe(id_);
  const Json answer = while_github_is_slow("/sync", "/repos/acme/api/events", "codex");
  EXPECT_EQ(answer.at("imported"), 1);
  const Json& project = answer.at("project");
  EXPECT_EQ(project.at("agents"), Json({"codex"}));
  EXPECT_EQ(project.at("observing"), true);  // the observation before it stays too
  EXPECT_EQ(project.at("classified_files"), 1);
  EXPECT_TRUE(project.at("last_sync_at").is_string());
}

}  // namespace
}  // namespace quor::api::testing
