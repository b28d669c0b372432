// Repository listing and discovery routes, and the readiness routes' answers, with the fake.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "api/api_testing.h"
#include "api/github.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names
using github::testing::FakeAnswer;
using github::testing::FakeRepo;
using github::testing::GithubFake;

// The exact error body that both the listing and discovery routes answer when no App and no token
// of any kind is configured, so the two checks compare the same text.
const std::string kNoCredential =
    R"({"error":"Install the GitHub App first, or connect a local/dev fallback token."})";

// Each test calls use() first to pick App or token mode. The fake GitHub holds three repositories
// under two installations and one user token.
class GithubRepos : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // The push times cover a later push, an earlier one and none, so the ordering by pushed_at and
    // the place of a null can both be checked; only acme/new is private.
    for (const auto& [name, pushed] :
         std::vector<std::pair<std::string, std::optional<std::string>>>{
             {"acme/old", "2024-01-01T00:00:00Z"},
             {"acme/never", std::nullopt},
             {"acme/new", "2025-06-01T00:00:00Z"}}) {
      FakeRepo repo;
      repo.full_name = name;
      repo.pushed_at = pushed;
      repo.is_private = name == "acme/new";
      fake_.add_repo(repo);
    }
    fake_.install("acme/old", 7);
    fake_.install("acme/never", 7);
    fake_.install("acme/new", 8);
    fake_.add_user_token("ghp_user", "octocat");
  }

  // Builds the service config from the fake, with or without App settings, and puts env_token in
  // the fallback slot. Reconfiguring applies it, so it must run before the routes are called. A
  // nullopt leaves no environment fallback.
  void use(bool app, std::optional<std::string> env_token = std::nullopt) {
    service::ServiceConfig s = github_settings(fake_, app);
    s.github.fallback_token = std::move(env_token);
    reconfigure(s);
  }

  // One repository entry as the route serializes it: keys in sorted order, html_url under the
  // fake's base URL. pushed is given already as JSON text so a bare null can be written.
  std::string item(const std::string& name, bool is_private, const std::string& pushed) {
    return R"({"full_name":")" + name + R"(","html_url":")" + fake_.base_url() + "/" + name +
           R"(","private":)" + (is_private ? "true" : "false") + R"(,"pushed_at":)" + pushed + "}";
  }

  GithubFake fake_;
};

// Under the App, entries come newest push first and the never-pushed one last, under the fixed App
// login. A failing token request for one installation then turns the whole listing into a 400 that
// names the URL and status, not into a partial list.
TEST_F(GithubRepos, AppListingIsLatestPushedFirstUnderTheAppLogin) {
  use(/*app=*/true);
  const http::Response listed = api::list_github_repos(services());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(listed.body, R"({"login":"github-app","repos":[)" +
                             item("acme/new", true, R"("2025-06-01T00:00:00Z")") + "," +
                             item("acme/old", false, R"("2024-01-01T00:00:00Z")") + "," +
                             item("acme/never", false, "null") + "]}");

  fake_.set_answer("POST", "/app/installations/8/access_tokens", FakeAnswer::status_only(500));
  const http::Response failed = api::list_github_repos(services());
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"error":")" + fake_.base_url() +
                             R"(/app/installations/8/access_tokens: status code 500"})");
}

TEST_F(GithubRepos, TokenListingUsesTheVaultElseTheEnvironment) {
  use(/*app=*/false);
  // With neither vault nor environment token, both routes refuse with the same credential error.
  EXPECT_EQ(api::list_github_repos(services()).body, kNoCredential);
  EXPECT_EQ(discover_github(services(), DiscoverGithubProjects{"acme/new"}).body, kNoCredential);

  use(/*app=*/false, "ghp_user");
  http::Response listed = api::list_github_repos(services());
  ASSERT_EQ(listed.status, 200) << listed.body;
  Json answer = parse_json(listed.body);
  EXPECT_TRUE(answer["login"].is_null()) << "no account connected yet";
  ASSERT_EQ(answer["repos"].size(), 3u);
  // Token mode does not re-sort by push time as App mode does: acme/old was pushed before acme/new
  // yet still comes first.
  EXPECT_EQ(answer["repos"][0]["full_name"], "acme/old") << "GitHub's own order";

  ASSERT_EQ(connect_github(services(), ConnectGithub{"ghp_user"}).status, 200);
  // After connect_github stores a token, the vault's token is preferred, even though the
  // environment now holds a different one.
  use(/*app=*/false, "ghp_refused");  // the vault's token wins over the environment's
  listed = api::list_github_repos(services());
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_EQ(parse_json(listed.body)["login"], "octocat");
  // Scans every request the fake recorded during the test, so the environment token must never
  // have been sent, not just on the last listing.
  for (const auto& request : fake_.requests()) {
    EXPECT_NE(request.header("Authorization"), "Bearer ghp_refused");
  }

  // A JSON object where an array is expected is refused with its own error, rather than being read
  // as an empty list.
  fake_.set_answer("GET", "/user/repos", FakeAnswer::json(200, Json{{"message", "x"}}));
  EXPECT_EQ(api::list_github_repos(services()).body,
            R"({"error":"GitHub repo list was not a list"})");
}

// The repo name is matched case-insensitively and stored lower-cased: "ACME/New" creates acme/new.
// A second call lists it under existing and creates nothing. In token mode, a request with no repo
// name is refused instead of importing everything.
TEST_F(GithubRepos, DiscoveryImportsOnceAndAnswersItsValue) {
  use(/*app=*/false, "ghp_user");
  http::Response first = discover_github(services(), DiscoverGithubProjects{"ACME/New"});
  ASSERT_EQ(first.status, 200) << first.body;
  Json answer = parse_json(first.body);
  ASSERT_EQ(answer["created"].size(), 1u);
  EXPECT_EQ(answer["created"][0]["repo"], "acme/new");
  EXPECT_EQ(answer["total_installed_repositories"], 1);

  answer = parse_json(discover_github(services(), DiscoverGithubProjects{"acme/new"}).body);
  EXPECT_TRUE(answer["created"].empty());
  EXPECT_EQ(answer["existing"].size(), 1u);
  EXPECT_EQ(answer["total_installed_repositories"], 1);

  EXPECT_EQ(discover_github(services(), DiscoverGithubProjects{std::nullopt}).body,
            R"({"error":"Local/dev token discovery requires the current owner/repo to avoid )"
            R"(importing every visible repository."})");
}

TEST_F(GithubRepos, ReadinessRoutesAnswerTheReportOr400) {
  use(/*app=*/true);
  ASSERT_EQ(discover_github(services(), DiscoverGithubProjects{}).status, 200);
  const auto projects = records_of(rt()->projects().list());
  ASSERT_FALSE(projects.empty());
  const std::string id = projects.front().id;

  const http::Response report = get_project_readiness(services(), id);
  ASSERT_EQ(report.status, 200) << report.body;
  EXPECT_EQ(parse_json(report.body)["project_id"], id);

  // verify_project answers an unknown id with 400 and a body that names the id.
  const http::Response unknown = verify_project(services(), "nope", VerifyProjectRequest{});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, R"({"error":"no project nope"})");
}

}  // namespace
}  // namespace quor::api
