#include "service/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "github/repo_reads.h"
#include "runtime/fault_testing.h"
#include "runtime/runtime_testing.h"
#include "service/service_testing.h"

namespace quor::service {
namespace {

using canonical::Json;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::RecordedRequest;
using testing::ServiceTest;

constexpr std::string_view kVaultToken = "ghp_vault";

std::vector<std::string> repos_of(const Json& projects) {
  std::vector<std::string> out;
  for (const Json& project : projects) out.push_back(project["repo"]);
  return out;
}

class DiscoveryTest : public ServiceTest {
 protected:
  DiscoveryTest() {
    github::testing::FakeRepo repo;
    repo.full_name = "acme/new";
    repo.pushed_at = "2024-05-01T00:00:00Z";
    fake_.add_repo(repo);
    fake_.install("acme/new", 78);
    fake_.add_user_token(std::string(kVaultToken));
  }

  // Without the App, with the vault token stored.
  void use_token() {
    configure(app_settings(/*app=*/false));
    ASSERT_TRUE(rt()->github().store_token(kVaultToken).has_value());
  }

  std::vector<std::string> stored_repos() {
    std::vector<std::string> out;
    for (const auto& project : runtime::testing::records_of(rt()->projects().list()))
      out.push_back(project.repo.value_or(""));
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DiscoveryTest, WithTheAppEveryInstalledRepositoryIsImportedOnce) {
  put_project("project-local", "workspace", "/home/dev/app");
  put_project("project-other", "github", "elsewhere/repo");
  auto result = discover_github_projects(services(), std::string("ignored/argument"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // Newest push first, as the installation listing orders them.
  EXPECT_THAT(repos_of((*result)["created"]), ElementsAre("acme/new", "acme/site"));
  EXPECT_TRUE((*result)["existing"].empty());
  EXPECT_EQ((*result)["total_installed_repositories"], 3);
  const Json& created = (*result)["created"][0];
  EXPECT_EQ(created["kind"], "github");
  EXPECT_EQ(created["name"], "acme/new");
  EXPECT_EQ(created["system"], "github");
  EXPECT_THAT(created["id"].get<std::string>(), ::testing::StartsWith("project-"));

  // Again: nothing new, the same projects reported as existing.
  result = discover_github_projects(services(), std::nullopt);
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE((*result)["created"].empty());
  EXPECT_THAT(repos_of((*result)["existing"]), ElementsAre("acme/new", "acme/site"));
  EXPECT_EQ((*result)["total_installed_repositories"], 3);
  EXPECT_EQ(runtime::testing::records_of(rt()->projects().list()).size(), 4u);
}

TEST_F(DiscoveryTest, ANameListedTwiceInAnyLetterCaseMakesOneProject) {
  fake_.add_repo("Acme/Site");
  fake_.install("Acme/Site", 79);
  put_project("project-old", "github", "ACME/NEW");
  auto result = discover_github_projects(services(), std::nullopt);
  ASSERT_TRUE(result.has_value()) << result.error().message;
  ASSERT_EQ((*result)["created"].size(), 1u);
  const std::string created = (*result)["created"][0]["repo"];
  EXPECT_TRUE(created == "acme/site" || created == "Acme/Site") << created;
  std::vector<std::string> existing = repos_of((*result)["existing"]);
  std::sort(existing.begin(), existing.end());
  EXPECT_THAT(existing, ElementsAre("ACME/NEW", created));
  EXPECT_EQ((*result)["total_installed_repositories"], 2);
}

TEST_F(DiscoveryTest, WithATokenOnlyTheNamedRepositoryIsImported) {
  use_token();
  put_project("project-old", "github", "ACME/new");
  fake_.clear_requests();
  auto result = discover_github_projects(services(), std::string("  acme/SITE\t"));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // GitHub's spelling of the name is kept.
  EXPECT_THAT(repos_of((*result)["created"]), ElementsAre("acme/site"));
  EXPECT_TRUE((*result)["existing"].empty());
  EXPECT_THAT(request_lines(), ElementsAre("GET /user/repos?per_page=100&sort=pushed&"
                                           "affiliation=owner,collaborator,organization_member"));
  EXPECT_EQ(fake_.requests()[0].header("Authorization"), "Bearer " + std::string(kVaultToken));

  result = discover_github_projects(services(), std::string("Acme/New"));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE((*result)["created"].empty());
  EXPECT_THAT(repos_of((*result)["existing"]), ElementsAre("ACME/new"));
  EXPECT_EQ((*result)["total_installed_repositories"], 2);
}

TEST_F(DiscoveryTest, TokenPathRefusals) {
  const struct {
    const char* label;
    bool token;
    std::optional<std::string> repo;
    std::string error;
    size_t requests;
  } kCases[] = {
      {"no token", false, "acme/site",
       "Install the GitHub App first, or connect a local/dev fallback token.", 0},
      {"no argument", true, std::nullopt,
       "Local/dev token discovery requires the current owner/repo to avoid importing every "
       "visible repository.",
       1},
      {"blank argument", true, " \t",
       "Local/dev token discovery requires the current owner/repo to avoid importing every "
       "visible repository.",
       1},
      {"not visible", true, " acme/secret ",
       "The connected credential cannot access acme/secret. Check its repository selection.", 1},
  };
  for (const auto& c : kCases) {
    configure(app_settings(/*app=*/false));
    if (c.token) {
      ASSERT_TRUE(rt()->github().store_token(kVaultToken).has_value());
    }
    fake_.clear_requests();
    auto result = discover_github_projects(services(), c.repo);
    ASSERT_FALSE(result.has_value()) << c.label;
    EXPECT_EQ(result.error().message, c.error) << c.label;
    EXPECT_EQ(fake_.requests().size(), c.requests) << c.label;
    EXPECT_TRUE(runtime::testing::records_of(rt()->projects().list()).empty()) << c.label;
  }

  // The environment's token when the vault has none.
  ServiceConfig settings = app_settings(/*app=*/false);
  settings.github.fallback_token = std::string(kVaultToken);
  configure(settings);
  db().raw_execute("DELETE FROM credentials");
  ASSERT_TRUE(discover_github_projects(services(), std::string("acme/site")).has_value());

  settings.github.fallback_token = "ghp_refused";
  configure(settings);
  EXPECT_EQ(discover_github_projects(services(), std::string("acme/site")).error().message,
            fake_.base_url() + std::string(github::kUserReposPath) + ": status code 401");
}

TEST_F(DiscoveryTest, AnUnreadableProjectListCreatesNothing) {
  db().raw_execute("INSERT INTO projects (id, json) VALUES ('project-bad', '{\"id\":1}')");
  auto result = discover_github_projects(services(), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_FALSE(result.error().message.empty());
  EXPECT_EQ(db().raw_query("SELECT id FROM projects"), std::vector<std::string>{"project-bad"});
}

TEST_F(DiscoveryTest, ARefusedWriteKeepsTheProjectsStoredBeforeIt) {
  runtime::testing::refuse_writes(db(), "projects", "json", "%acme/site%");
  auto result = discover_github_projects(services(), std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().message, ::testing::HasSubstr(runtime::testing::kRefusedText));
  EXPECT_THAT(stored_repos(), ElementsAre("acme/new"));
}

TEST_F(DiscoveryTest, ListingFailuresAndTheLock) {
  fake_.set_answer("GET", "/app/installations", FakeAnswer::json(200, Json::object()));
  EXPECT_EQ(discover_github_projects(services(), std::nullopt).error().message,
            "GitHub App installations response was not a list");
  fake_.clear_answers();

  ServiceResult<Json> result = std::unexpected(ServiceError::invalid("not run"));
  EXPECT_TRUE(lock_free_while_github_answers(
      [&] { result = discover_github_projects(services(), std::nullopt); },
      [](const RecordedRequest& r) { return r.path == "/app/installations"; }));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_EQ((*result)["created"].size(), 2u);

  use_token();
  fake_.clear_requests();
  EXPECT_TRUE(lock_free_while_github_answers(
      [&] { result = discover_github_projects(services(), std::string("acme/site")); },
      [](const RecordedRequest& r) { return r.path == "/user/repos"; }));
  ASSERT_TRUE(result.has_value()) << result.error().message;
}

}  // namespace
}  // namespace quor::service
