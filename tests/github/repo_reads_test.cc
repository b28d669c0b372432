/*
 * These tests cover reads made with a user's token against the fake GitHub: listing the user's
 * repositories, reading a repository's recursive tree, and finding a token's login. The fixture
 * registers kUserToken for the login "mona", and the fake answers unknown tokens with 401. Cases
 * check both the parsed results and the exact requests sent. They also check that refused
 * repository names send no request at all.
 */
#include "github/repo_reads.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "github_testing.h"

namespace quor::github {
namespace {

using canonical::Json;
using testing::compact;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::parse_json;

constexpr std::string_view kUserToken = "ghp_user_token";

class RepoReadsTest : public testing::GithubTest {
 protected:
  RepoReadsTest() {
    fake_.add_user_token(std::string(kUserToken), "mona");
    // The base constructor built config_ with the App settings. Here it is rebuilt with the app
    // flag off, because these reads authenticate with the token passed to each call.
    config_ = testing::fake_github_config(fake_, /*app=*/false);
  }
};

// Entries whose full_name is missing or not text are dropped, and the rest keep the order of the
// answer (b before a). Fields of the wrong type fall back to defaults. A non-boolean "private"
// gives false, a missing or null html_url gives "", and a non-text pushed_at gives nullopt.
TEST_F(RepoReadsTest, UserRepositoriesInGitHubsOrderFromOnePage) {
  fake_.set_answer("GET", "/user/repos", FakeAnswer::json(200, parse_json(R"([
    {"full_name":"acme/b","private":true,"pushed_at":"2024-01-01T00:00:00Z","html_url":"u-b"},
    {"full_name":"acme/a","private":"yes"},
    {"name":"no-full-name"},
    {"full_name":7},
    {"full_name":"acme/c","pushed_at":5,"html_url":null}])")));
  const auto repos = list_user_repos(config_, kUserToken);
  ASSERT_TRUE(repos.has_value()) << repos.error();
  ASSERT_EQ(repos->size(), 3u);
  EXPECT_EQ((*repos)[0].full_name, "acme/b");
  EXPECT_TRUE((*repos)[0].is_private);
  EXPECT_EQ((*repos)[0].pushed_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ((*repos)[0].html_url, "u-b");
  EXPECT_EQ((*repos)[1].full_name, "acme/a");
  EXPECT_FALSE((*repos)[1].is_private);
  EXPECT_EQ((*repos)[1].html_url, "");
  EXPECT_EQ((*repos)[2].full_name, "acme/c");
  EXPECT_EQ((*repos)[2].pushed_at, std::nullopt);

  // A single request asks for 100 repositories per page, sorted by push time, across owner,
  // collaborator and organization-member affiliations. The token goes in a Bearer header.
  const auto recorded = requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].query,
            "per_page=100&sort=pushed&affiliation=owner,collaborator,organization_member");
  EXPECT_EQ(recorded[0].header("Authorization"), "Bearer " + std::string(kUserToken));
}

// A non-success status becomes the request URL followed by the status code. A 200 whose body is an
// object instead of an array gets its own message.
TEST_F(RepoReadsTest, UserRepositoryFailures) {
  EXPECT_EQ(list_user_repos(config_, "ghp_unknown").error(),
            url(kUserReposPath) + ": status code 401");
  fake_.set_answer("GET", "/user/repos", FakeAnswer::json(200, Json::object()));
  EXPECT_EQ(list_user_repos(config_, kUserToken).error(), "GitHub repo list was not a list");
}

// The tree is read in two steps: first the repository, to learn its default branch ("main" here),
// then the recursive tree of that branch. Only entries of type "blob" with a text path are kept,
// in listed order; paths under .git or node_modules are not filtered out. The "tree" entry, the
// "commit" entry and the two blobs without a text path make other_entries 4. The truncated flag is
// copied from the answer.
TEST_F(RepoReadsTest, TreeBlobPathsAndOtherEntries) {
  fake_.set_tree("acme/site", parse_json(R"({"sha":"abc","truncated":true,"tree":[
    {"path":"src","type":"tree"},
    {"path":"docs/guide.md","type":"blob"},
    {"path":"src/fhir/patient_consent.py","type":"blob"},
    {"path":".git/config","type":"blob"},
    {"path":"web/node_modules/x/index.js","type":"blob"},
    {"path":"vendored","type":"commit"},
    {"type":"blob"},
    {"path":5,"type":"blob"}]})"));
  const auto tree = read_repo_tree(config_, kUserToken, "acme/site");
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_THAT(tree->blob_paths, ElementsAre("docs/guide.md", "src/fhir/patient_consent.py",
                                            ".git/config", "web/node_modules/x/index.js"));
  EXPECT_EQ(tree->other_entries, 4u);
  EXPECT_TRUE(tree->truncated);
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site",
                                           "GET /repos/acme/site/git/trees/main?recursive=1"));
}

TEST_F(RepoReadsTest, TreeBranchAndFailures) {
  testing::FakeRepo bare;
  bare.full_name = "acme/bare";
  bare.default_branch.reset();
  fake_.add_repo(bare);
  fake_.set_tree("acme/bare", parse_json(R"({"tree":[{"path":"a.md","type":"blob"}]})"));
  // The repository has no default branch, so the tree is read from "main". With no "truncated" key
  // in the answer, truncated comes back false.
  auto tree = read_repo_tree(config_, kUserToken, "acme/bare");
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_FALSE(tree->truncated);
  EXPECT_EQ(requests().back().path, "/repos/acme/bare/git/trees/main");

  testing::FakeRepo odd;
  odd.full_name = "acme/odd";
  odd.default_branch = "release/v1?x";
  fake_.add_repo(odd);
  fake_.set_tree("acme/odd", parse_json(R"({"tree":[]})"));
  ASSERT_TRUE(read_repo_tree(config_, kUserToken, "acme/odd").has_value());
  // The default branch is encoded as one segment, so "release/v1?x" becomes "release%2Fv1%3Fx" and
  // cannot add path parts or its own query. The recursive query is still added after it.
  EXPECT_EQ(requests().back().path, "/repos/acme/odd/git/trees/release%2Fv1%3Fx");
  EXPECT_EQ(requests().back().query, "recursive=1");

  // A "tree" field that is an object instead of an array is refused.
  fake_.set_tree("acme/site", parse_json(R"({"tree":{"path":"a"}})"));
  EXPECT_EQ(read_repo_tree(config_, kUserToken, "acme/site").error(),
            "GitHub tree listing was not a list");
  // An unknown token already fails the first request, so the error names the repository URL, not
  // the tree URL.
  EXPECT_EQ(read_repo_tree(config_, "ghp_unknown", "acme/site").error(),
            url("/repos/acme/site") + ": status code 401");

  fake_.clear_requests();
  odd.full_name = "acme/dots";
  odd.default_branch = "..";
  fake_.add_repo(odd);
  // A ".." branch is refused after the repository read but before the tree read, so exactly one
  // request is recorded.
  EXPECT_EQ(read_repo_tree(config_, kUserToken, "acme/dots").error(),
            "default branch must not be empty, \".\" or \"..\"");
  EXPECT_EQ(requests().size(), 1u);
  fake_.clear_requests();
  // "acme/site/extra" passes split_repo but fails the owner/name check, like the others. All four
  // are refused before any request is sent.
  for (const char* repo : {"acme", "acme/s?x", "acme/site/extra", "../etc"}) {
    EXPECT_EQ(read_repo_tree(config_, kUserToken, repo).error(), "repo must be owner/name") << repo;
  }
  EXPECT_TRUE(requests().empty());
}

// The login comes from GET /user. A 401 names the /user URL, and a null login is refused with a
// message asking to check the token.
TEST_F(RepoReadsTest, LoginOfAToken) {
  EXPECT_EQ(github_login_for_token(config_, kUserToken), "mona");
  EXPECT_EQ(requests().back().path, "/user");
  EXPECT_EQ(github_login_for_token(config_, "ghp_unknown").error(),
            url("/user") + ": status code 401");
  fake_.set_answer("GET", "/user", FakeAnswer::json(200, parse_json(R"({"login":null})")));
  EXPECT_EQ(github_login_for_token(config_, kUserToken).error(),
            "GitHub did not return a login. Check the token.");
}

}  // namespace
}  // namespace quor::github
