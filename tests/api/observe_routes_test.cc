// Observing projects through the real gateway binary, with the GitHub fake as GitHub.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/project_routes_testing.h"
#include "canonical/json_writer.h"
#include "runtime/fault_testing.h"
#include "support/git_repo.h"

namespace quor::api::testing {
namespace {

// The classify error answered whenever the gateway has no usable way to read the tree; both the
// App-not-installed case and the no-credential case expect it.
const std::string kNoCredential =
    "GitHub App or token is required to classify the repository tree.";
// Path of the tree listing of acme/api at main on the fake; set_answer overrides replies here to
// make the listing fail.
const std::string kTreePath = "/repos/acme/api/git/trees/main";

// A workflow, docs and source, and entries the ignore rules drop.
Json sample_tree() {
  // Six entries: the "src" tree entry and the node_modules and dist blobs are dropped, leaving
  // three blobs, each in its own class.
  return parse_body(R"({"sha": "t", "truncated": false, "tree": [
    {"path": ".github/workflows/ci.yml", "type": "blob"},
    {"path": "docs/guide.md", "type": "blob"},
    {"path": "src/billing.py", "type": "blob"},
    {"path": "src", "type": "tree"},
    {"path": "node_modules/left-pad/index.js", "type": "blob"},
    {"path": "dist/app.js", "type": "blob"}]})");
}

// Counts for sample_tree: three kept files, one in each of three classes.
const Json kSampleCounts =
    Json({{"business_logic", 1}, {"docs_write", 1}, {"modify_github_actions", 1}});

// Every test starts with acme/api known to the fake and its tree set; whether the App is installed
// is left to each test.
class Observation : public ProjectRoutes {
 protected:
  Observation() {
    fake_.add_repo("acme/api");
    fake_.set_tree("acme/api", sample_tree());
  }
  // Requests the gateway sent to the fake.
  size_t github_requests() const { return fake_.requests().size(); }
};

TEST_F(Observation, TheTreeIsClassifiedAndLanesExistForEachClass) {
  // The App is installed on acme/api with installation 7 before start, so the gateway can get an
  // installation token for it.
  fake_.install("acme/api", 7);
  start(Credential::kApp);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");
  const ClientResponse response = post("/api/projects/" + id + "/observe");
  ASSERT_EQ(response.status, 200) << response.body;
  const Json answer = parse_body(response.body);
  EXPECT_EQ(response.body, canonical::to_compact_json(answer));  // keys in bytewise order
  // Exactly eight keys: the seven checked here and the nested project.
  EXPECT_EQ(answer.size(), 8u);
  EXPECT_EQ(answer.at("class_counts"), kSampleCounts);
  EXPECT_EQ(answer.at("classified"), true);
  EXPECT_TRUE(answer.at("classify_error").is_null());
  // Three files: six entries minus one tree and two ignored blobs.
  EXPECT_EQ(answer.at("files"), 3);
  EXPECT_EQ(answer.at("observing"), true);
  EXPECT_EQ(answer.at("skill_id"), "repo:acme/api");
  EXPECT_EQ(answer.at("truncated"), false);
  const Json& project = answer.at("project");
  EXPECT_EQ(project.at("id"), id);
  EXPECT_EQ(project.at("class_counts"), kSampleCounts);
  EXPECT_EQ(project.at("skill_id"), "repo:acme/api");
  EXPECT_TRUE(project.at("classified_at").is_string());
  // One lane per class found, named "skill_id class" and sorted by lanes().
  EXPECT_EQ(lanes(),
            (std::vector<std::string>{"repo:acme/api business_logic", "repo:acme/api docs_write",
                                      "repo:acme/api modify_github_actions"}));
  // Every new lane starts in the observe state.
  for (const std::string& state : sql("SELECT json_extract(json, '$.state') FROM lanes")) {
    EXPECT_EQ(state, "observe");
  }
  // The tree was read with a read-only installation token of this one repository.
  ASSERT_FALSE(fake_.issued_tokens().empty());
  // The last token issued is limited to reading contents.
  EXPECT_EQ(fake_.issued_tokens().back().permissions, Json({{"contents", "read"}}));
}

// With the App configured, only its installation counts: a vault token is not tried, and a
// repository that is not owner/name is refused before any request.
TEST_F(Observation, RefusalsAreStoredAsTheClassifyError) {
  // The vault token is known to the fake and stored in the runtime, so if the gateway fell back to
  // it, the tree read would succeed.
  fake_.add_user_token("ghp_vault");
  seed([](runtime::Runtime& rt) { ASSERT_TRUE(rt.github().store_token("ghp_vault")); });
  // Stored directly, because POST /api/projects refuses a GitHub project without a repository.
  put_project(project_record("project-norepo", "github", std::nullopt));
  start(Credential::kApp);  // the App is not installed on acme/api
  const std::string api = create(R"({"kind": "github", "repo": "acme/api"})");
  // Creation stores a repo as sent, so a malformed repo is first refused here, at observe time.
  const std::string climbing = create(R"({"kind": "github", "repo": "a/../../user"})");
  const std::string bare = create(R"({"kind": "github", "repo": "acme"})");
  struct Case {
    const char* name;
    std::string id;
    std::string error;
    std::string skill_id;
    bool reaches_github;
  };
  // Only the App case may talk to the fake at all, and even then no tree is requested; each case
  // still turns observing on.
  const Case cases[] = {
      {"App not installed, vault token present", api, kNoCredential, "repo:acme/api", true},
      {"a repository climbing out of its path", climbing, "repo must be owner/name",
       "repo:a/../../user", false},
      {"a repository without owner", bare, "repo must be owner/name", "repo:acme", false},
      {"no repository", "project-norepo", "This project has no GitHub repository attached.",
       "repo:project-norepo", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case, so the requests checked below belong to this observation only.
    fake_.clear_requests();
    const Json answer = observe(c.id);
    EXPECT_EQ(answer.at("classify_error"), c.error);
    EXPECT_EQ(answer.at("classified"), false);
    EXPECT_EQ(answer.at("files"), 0);
    EXPECT_EQ(answer.at("observing"), true);
    EXPECT_EQ(answer.at("skill_id"), c.skill_id);
    EXPECT_EQ(answer.at("project").at("classify_error"), c.error);
    for (const RecordedRequest& request : fake_.requests()) {
      EXPECT_TRUE(c.reaches_github) << request.method << " " << request.path;
      EXPECT_EQ(request.path.find("/git/trees"), std::string::npos) << request.path;
    }
  }
  // No case classified anything, so no lane exists.
  EXPECT_TRUE(lanes().empty());
}

TEST_F(Observation, WithoutAnyCredentialNothingIsSent) {
  // The fake's base URL is configured, but with no credential the gateway sends it nothing.
  start(Credential::kNone);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");
  const Json answer = observe(id);
  EXPECT_EQ(answer.at("classify_error"), kNoCredential);
  EXPECT_EQ(answer.at("skill_id"), "repo:acme/api");
  EXPECT_EQ(github_requests(), 0u);
}

TEST_F(Observation, ADevelopmentTokenReadsTheTreeWithoutTheApp) {
  start(Credential::kDevelopment);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");
  const Json answer = observe(id);
  EXPECT_TRUE(answer.at("classify_error").is_null());
  EXPECT_EQ(answer.at("class_counts"), kSampleCounts);
  ASSERT_FALSE(fake_.requests().empty());
  // The development token goes out as a bearer token on the tree request.
  EXPECT_EQ(fake_.requests().back().header("authorization"), "Bearer " + kUserToken);
}

TEST_F(Observation, TheLatestObservationDecidesTheErrorTheLastSuccessTheCounts) {
  start(Credential::kDevelopment);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");

  // The first observation fails with a 500; with no earlier success, classified stays false.
  fake_.set_answer("GET", kTreePath, FakeAnswer::status_only(500));
  const Json failed = observe(id);
  ASSERT_TRUE(failed.at("classify_error").is_string());
  EXPECT_EQ(failed.at("classified"), false);

  // Clearing the override restores the fake's normal tree, so this observation succeeds.
  fake_.clear_answers();
  const Json succeeded = observe(id);
  EXPECT_TRUE(succeeded.at("classify_error").is_null());
  EXPECT_EQ(succeeded.at("files"), 3);
  // Kept to show that a later failure leaves the success time unchanged.
  const Json classified_at = succeeded.at("project").at("classified_at");

  // An object without a tree array fails as "not a list", yet classified, files and class_counts
  // still show the previous success.
  fake_.set_answer("GET", kTreePath, FakeAnswer::json(200, Json({{"sha", "t"}})));
  const Json failed_again = observe(id);
  EXPECT_EQ(failed_again.at("classify_error"), "GitHub tree listing was not a list");
  EXPECT_EQ(failed_again.at("classified"), true);
  EXPECT_EQ(failed_again.at("files"), 3);
  EXPECT_EQ(failed_again.at("class_counts"), kSampleCounts);
  EXPECT_EQ(failed_again.at("project").at("classified_at"), classified_at);
}

TEST_F(Observation, ARoomIsObservedWithoutClassification) {
  start(Credential::kDevelopment);
  // A computer_use room has no repository: observing turns on, nothing is classified, no error is
  // set, and the skill id comes from the room's name.
  const std::string id = create(R"({"kind": "computer_use", "name": "Checkout"})");
  const Json answer = observe(id);
  EXPECT_EQ(answer.at("observing"), true);
  EXPECT_EQ(answer.at("classified"), false);
  EXPECT_TRUE(answer.at("classify_error").is_null());
  EXPECT_EQ(answer.at("skill_id"), "repo:Checkout");
  EXPECT_EQ(answer.at("class_counts"), Json::object());
  EXPECT_TRUE(lanes().empty());
  EXPECT_EQ(github_requests(), 0u);
}

// The lanes and the project are stored together or not at all.
TEST_F(Observation, AStoreRefusalKeepsNeitherLanesNorTheProject) {
  start(Credential::kDevelopment);
  const std::string id = create(R"({"kind": "github", "repo": "acme/api"})");
  // Only writes to this project's row are refused; lane writes are not, so empty lanes show the
  // two are stored together.
  runtime::testing::refuse_writes(db_, "projects", "id", id);
  const ClientResponse response = post("/api/projects/" + id + "/observe");
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(response.body.find(runtime::testing::kRefusedText), std::string::npos) << response.body;
  EXPECT_TRUE(lanes().empty());
  // Observing stays false; json_extract reads a JSON false as 0.
  EXPECT_EQ(sql("SELECT json_extract(json, '$.observing') FROM projects"),
            std::vector<std::string>{"0"});
}

TEST_F(Observation, AnUnknownProjectIsRefused) {
  // Started without a credential; the unknown id is refused and no project row is made.
  start();
  const ClientResponse response = post("/api/projects/project-none/observe");
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, R"({"error":"no project project-none"})");
  EXPECT_EQ(project_rows(), 0u);
}

// The workspace project is classified from the watched folder, not from its repo field, and
// named by the folder's origin remote.
TEST_F(Observation, TheWorkspaceIsTheWatchedFolder) {
  test_support::GitRepo repo;
  // The remote's owner/name, with its letter case kept, becomes the skill id Acme/Shop.
  repo.git({"remote", "add", "origin", "https://github.com/Acme/Shop.git"});
  repo.write("docs/intro.md", "hello\n");
  repo.write("lib/cart.rb", "class Cart; end\n");
  // The node_modules file is ignored, so two files remain, one docs and one business logic.
  repo.write("node_modules/x/index.js", "ignored\n");
  repo.commit_all();
  // No GitHub credential is needed, since the tree comes from the local folder.
  start(Credential::kNone, {{"QUOR_WATCH_DIR", repo.path()}});
  const std::string id = create(R"({"kind": "workspace"})");
  const Json answer = observe(id);
  EXPECT_EQ(answer.at("skill_id"), "repo:Acme/Shop");
  EXPECT_EQ(answer.at("class_counts"), Json({{"business_logic", 1}, {"docs_write", 1}}));
  EXPECT_EQ(answer.at("files"), 2);
  EXPECT_TRUE(answer.at("classify_error").is_null());
  // The stored repo is the watched folder's path, not an owner/name.
  EXPECT_EQ(answer.at("project").at("repo"), repo.path());
  EXPECT_EQ(lanes(), (std::vector<std::string>{"repo:Acme/Shop business_logic",
                                               "repo:Acme/Shop docs_write"}));
  EXPECT_EQ(github_requests(), 0u);
}

}  // namespace
}  // namespace quor::api::testing
