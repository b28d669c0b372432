/*
 * Tests the check-run publishers. decision_check_body maps a gateway decision onto a check-run
 * payload. publish_decision_check looks up the App installation, mints a checks-write token and
 * posts that payload for the envelope's repo and commit. publish_verification_check reads the
 * default branch head with a contents-read token, then posts a fixed success check with a second,
 * checks-write token. The tests use GithubTest's fake to assert request order, token scopes and
 * Authorization headers, and that invalid input is refused before any request.
 */
#include "github/check_runs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "github_testing.h"
#include "store/store_testing.h"

namespace quor::github {
namespace {

using canonical::Json;
using records::DecisionStatus;
using testing::compact;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::GithubTest;
using testing::parse_json;

// The two SHAs differ so a test can tell whether the head or the base commit was used.
records::CanonicalActionEnvelope envelope_on(std::optional<std::string> repo) {
  auto envelope = store::testing::sample_envelope("attempt-1");
  envelope.repo = std::move(repo);
  envelope.head_sha = "head111";
  envelope.base_sha = "base000";
  return envelope;
}

// The reason, receipt digest and skill id are fixed because they all appear in the check summary.
records::GatewayDecision decision_of(DecisionStatus status) {
  auto decision = store::testing::sample_decision("attempt-1");
  decision.status = status;
  decision.reason = "docs need review";
  decision.receipt.receipt_digest = "sha256:abcd";
  decision.skill_id = "skill-docs";
  return decision;
}

// Each status maps to its own conclusion and title, while the summary is always the reason, a
// blank line, then receipt, attempt and lane in backticks; "attempt-1" comes from the sample
// decision.
TEST(DecisionCheckBodyTest, ConclusionTitleAndSummaryFollowTheDecision) {
  const struct {
    DecisionStatus status;
    const char* conclusion;
    const char* title;
  } kCases[] = {
      {DecisionStatus::kAllow, "success", "Action recorded"},
      {DecisionStatus::kReviewRequired, "action_required",
       "Action waiting for exact-payload review"},
      {DecisionStatus::kBlock, "failure", "Action blocked"},
  };
  for (const auto& c : kCases) {
    const Json body = decision_check_body(decision_of(c.status), "head111");
    Json expected = Json::object();
    expected["name"] = "Quor / ZOLT";
    expected["head_sha"] = "head111";
    expected["status"] = "completed";
    expected["conclusion"] = c.conclusion;
    expected["output"] = Json{{"title", c.title},
                              {"summary",
                               "docs need review\n\nReceipt: `sha256:abcd`\nAttempt: `attempt-1`"
                               "\nLane: `skill-docs`"}};
    EXPECT_EQ(compact(body), compact(expected)) << c.conclusion;
  }
}

using DecisionCheckTest = GithubTest;

// Three requests: installation lookup, token request and check-run post. The token request asks
// only for checks write on the one repository named in the envelope.
TEST_F(DecisionCheckTest, PublishesWithAChecksWriteTokenInThreeRequests) {
  const auto answer = publish_decision_check(config_, envelope_on("acme/site"),
                                             decision_of(DecisionStatus::kBlock));
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_EQ(answer->value("name", ""), "Quor / ZOLT");
  EXPECT_TRUE(answer->contains("id") && answer->at("id").is_number());

  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/installation",
                                           "POST /app/installations/77/access_tokens",
                                           "POST /repos/acme/site/check-runs"));
  const auto recorded = requests();
  EXPECT_EQ(recorded[1].body, R"({"permissions":{"checks":"write"},"repositories":["site"]})");
  const auto issued = fake_.issued_tokens();
  ASSERT_EQ(issued.size(), 1u);
  // The check run is posted with the single token minted for this call.
  EXPECT_EQ(recorded[2].header("Authorization"), "Bearer " + issued[0].token);
  EXPECT_EQ(compact(recorded[2].json_body()),
            compact(decision_check_body(decision_of(DecisionStatus::kBlock), "head111")));
}

// With no head_sha, the check run is attached to base_sha instead.
TEST_F(DecisionCheckTest, FallsBackToTheBaseCommit) {
  auto envelope = envelope_on("acme/site");
  envelope.head_sha.reset();
  ASSERT_TRUE(
      publish_decision_check(config_, envelope, decision_of(DecisionStatus::kAllow)).has_value());
  EXPECT_EQ(requests().back().json_body()["head_sha"], "base000");
}

// "no App" also drops the repo yet reports the App error, so the App configuration is checked
// before the envelope's repo.
TEST_F(DecisionCheckTest, RefusalsComeBeforeAnyRequest) {
  struct Case {
    const char* label;
    std::function<void(records::CanonicalActionEnvelope&)> change;
    bool app;
    const char* error;
  };
  const Case kCases[] = {
      {"no App", [](auto& e) { e.repo.reset(); }, false, "GitHub App is not configured."},
      {"no repo", [](auto& e) { e.repo.reset(); }, true, "envelope missing repo"},
      {"no commit",
       [](auto& e) {
         e.head_sha.reset();
         e.base_sha.reset();
       },
       true, "envelope missing head_sha/base_sha for check-run publication"},
      {"no slash", [](auto& e) { e.repo = "acme"; }, true, "repo must be owner/name"},
      {"two slashes", [](auto& e) { e.repo = "acme/site/x"; }, true, "repo must be owner/name"},
      {"dot dot", [](auto& e) { e.repo = "acme/.."; }, true, "repo must be owner/name"},
  };
  for (const Case& c : kCases) {
    if (c.app) {
      config_.app_private_key = testing::test_app_key().private_pem;
    } else {
      config_.app_private_key.reset();  // the id alone is not enough
    }
    auto envelope = envelope_on("acme/site");
    c.change(envelope);
    const auto answer =
        publish_decision_check(config_, envelope, decision_of(DecisionStatus::kAllow));
    ASSERT_FALSE(answer.has_value()) << c.label;
    EXPECT_EQ(answer.error(), c.error) << c.label;
  }
  // No case reaches the network.
  EXPECT_TRUE(requests().empty());
}

// The fake knows the repository but has no installation for it. The lookup's 404 becomes the
// error, made of the URL and the status, and nothing follows the lookup.
TEST_F(DecisionCheckTest, ARepositoryWithoutTheAppFailsWithTheLookupStatus) {
  fake_.add_repo("acme/bare");
  const auto answer = publish_decision_check(config_, envelope_on("acme/bare"),
                                             decision_of(DecisionStatus::kAllow));
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), url("/repos/acme/bare/installation") + ": status code 404");
  EXPECT_EQ(requests().size(), 1u);
}

using VerificationCheckTest = GithubTest;

// Six requests with two tokens: the first, contents read, is used for both the repo read and the
// ref read. The second, checks write, is used only for the check-run post.
TEST_F(VerificationCheckTest, ReadsTheDefaultBranchHeadThenPublishesInSixRequests) {
  const auto answer = publish_verification_check(config_, "acme/site");
  ASSERT_TRUE(answer.has_value()) << answer.error();
  EXPECT_THAT(
      request_lines(),
      ElementsAre("GET /repos/acme/site/installation", "POST /app/installations/77/access_tokens",
                  "GET /repos/acme/site", "GET /repos/acme/site/git/ref/heads/main",
                  "POST /app/installations/77/access_tokens", "POST /repos/acme/site/check-runs"));
  const auto issued = fake_.issued_tokens();
  ASSERT_EQ(issued.size(), 2u);
  EXPECT_EQ(compact(issued[0].permissions), R"({"contents":"read"})");
  EXPECT_EQ(compact(issued[1].permissions), R"({"checks":"write"})");
  const auto recorded = requests();
  EXPECT_EQ(recorded[2].header("Authorization"), "Bearer " + issued[0].token);
  EXPECT_EQ(recorded[3].header("Authorization"), "Bearer " + issued[0].token);
  EXPECT_EQ(recorded[5].header("Authorization"), "Bearer " + issued[1].token);
  EXPECT_EQ(compact(recorded[5].json_body()), compact(parse_json(R"({"name":"Quor / ZOLT Verify",
                "head_sha":"0123456789abcdef0123456789abcdef01234567",
                "status":"completed","conclusion":"success",
                "output":{"title":"Quor booth connectivity verified",
                "summary":"The GitHub App can publish checks without exposing its credential to the agent. This infrastructure canary is not an action approval."}})")));
  EXPECT_EQ(answer->value("name", ""), "Quor / ZOLT Verify");
  EXPECT_TRUE(answer->contains("id") && answer->at("id").is_number());
}

// A missing or non-string default_branch falls back to main. Slashes are kept, and spaces and "?"
// are encoded. A name with ".." segments is refused after the repo read, leaving only lookup,
// token and repo read (3 requests).
TEST_F(VerificationCheckTest, DefaultBranchFromGithubIsUsedSafely) {
  const struct {
    const char* repo_answer;
    const char* ref_path;  // nullptr: refused before the branch is read
  } kCases[] = {
      {R"({"full_name":"acme/site"})", "/repos/acme/site/git/ref/heads/main"},
      {R"({"default_branch":7})", "/repos/acme/site/git/ref/heads/main"},
      {R"({"default_branch":"release/2.0"})", "/repos/acme/site/git/ref/heads/release/2.0"},
      {R"({"default_branch":"a b?c"})", "/repos/acme/site/git/ref/heads/a%20b%3Fc"},
      {R"({"default_branch":"../../hooks"})", nullptr},
  };
  for (const auto& c : kCases) {
    fake_.clear_requests();
    fake_.set_answer("GET", "/repos/acme/site", FakeAnswer::json(200, parse_json(c.repo_answer)));
    (void)publish_verification_check(config_, "acme/site");
    const auto recorded = requests();
    if (c.ref_path == nullptr) {
      EXPECT_EQ(recorded.size(), 3u) << c.repo_answer;
      continue;
    }
    ASSERT_GE(recorded.size(), 4u) << c.repo_answer;
    EXPECT_EQ(recorded[3].path, c.ref_path) << c.repo_answer;
  }
}

TEST_F(VerificationCheckTest, MissingHeadShaAndBadRepoAreRefused) {
  // A null SHA in the ref answer stops the run after the ref read.
  fake_.set_answer("GET", "/repos/acme/site/git/ref/heads/main",
                   FakeAnswer::json(200, parse_json(R"({"object":{"sha":null}})")));
  EXPECT_EQ(publish_verification_check(config_, "acme/site").error(),
            "GitHub did not return the default branch head SHA.");
  EXPECT_EQ(requests().size(), 4u);  // no second token, no check run

  fake_.clear_requests();
  // A repo without "owner/name" form is refused before the installation lookup.
  EXPECT_EQ(publish_verification_check(config_, "acme").error(), "repo must be owner/name");
  EXPECT_TRUE(requests().empty());

  // The App's configuration is not tested first: the token's own text comes back.
  config_.app_id.reset();
  EXPECT_EQ(publish_verification_check(config_, "acme/site").error(),
            "QUOR_GITHUB_APP_ID is not set");
}

}  // namespace
}  // namespace quor::github
