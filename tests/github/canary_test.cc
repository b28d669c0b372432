/*
 * Tests run_enforcement_canary against the GitHub fake. The canary first reads the repository's
 * ruleset and checks that the required check is pinned. It then mints one installation token,
 * branches from the default branch head, writes a marker file, opens a pull request, polls its
 * mergeability, closes the pull and deletes the branch. Each test sets fake answers or
 * mergeability verdicts and runs the canary with kFast. It then checks the recorded requests, the
 * returned record or error text, and that no canary branch is left.
 */
#include "github/canary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "github_testing.h"
#include "util/base64.h"

namespace quor::github {
namespace {

using canonical::Json;
using testing::compact;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::FakeMergeability;
using testing::kInstallationId;
using ::testing::MatchesRegex;
using testing::parse_json;

// The first field bounds the number of mergeability polls (see PollCountIsAnOption) and the second
// is the wait between them, so kFast allows 20 polls with no delay; that is why the "unknown
// throughout" cases expect 20 GETs.
constexpr CanaryOptions kFast{20, std::chrono::milliseconds(0)};

// The required check carries an integration_id, which makes it count as pinned; the "present but
// not pinned" case serves the same check without it and is refused.
Json pinned_ruleset() {
  return parse_json(R"({"id":5,"name":"Protect main","enforcement":"active","rules":[
    {"type":"required_status_checks","parameters":{"strict_required_status_checks_policy":false,
     "required_status_checks":[{"context":"Quor / ZOLT","integration_id":424242}]}}]})");
}

class CanaryTest : public testing::GithubTest {
 protected:
  // Registering the ruleset (id 5) makes the status read end with GET /rulesets/5, which
  // canary_requests uses as its split point.
  CanaryTest() { fake_.add_ruleset("acme/site", pinned_ruleset()); }

  // The requests after the status read (which ends with the ruleset detail).
  std::vector<testing::RecordedRequest> canary_requests() const {
    const auto all = requests();
    auto it = std::find_if(all.begin(), all.end(),
                           [](const auto& r) { return r.path == "/repos/acme/site/rulesets/5"; });
    EXPECT_NE(it, all.end());
    // If the ruleset detail read is missing, EXPECT_NE records the failure and an empty range is
    // returned instead of stepping past end().
    return {it == all.end() ? all.end() : it + 1, all.end()};
  }

  // Rendering each request as "METHOD path" lets ElementsAre compare the whole sequence as plain
  // strings.
  static std::vector<std::string> lines(const std::vector<testing::RecordedRequest>& recorded) {
    std::vector<std::string> out;
    for (const auto& r : recorded) out.push_back(r.method + " " + r.path);
    return out;
  }

  // Counts over every recorded request, including the status read, matching the method exactly and
  // the path by substring; "/pulls/" matches each poll and the close, but not POST /pulls.
  size_t count(std::string_view method, std::string_view path_part) const {
    size_t n = 0;
    for (const auto& r : requests()) {
      n += r.method == method && r.path.find(path_part) != std::string::npos;
    }
    return n;
  }
};

// Two calls must give different names, so the 12 hex digits are not fixed, and the file text
// embeds whatever id it is given.
TEST(CanaryNamesTest, BranchAndFileText) {
  const std::string branch = new_canary_branch();
  EXPECT_THAT(branch, MatchesRegex("quor-zolt/enforcement-canary-[0-9a-f]{12}"));
  EXPECT_NE(branch, new_canary_branch());
  EXPECT_EQ(canary_file_text("n-1"),
            "Quor ZOLT enforcement canary n-1\nThis file is deleted with the canary branch.\n");
}

TEST_F(CanaryTest, BlockedPullRequestIsTheProofAndIsClosedAndDeleted) {
  // Verdicts answer successive polls in order. Here two "unknown" answers are followed by
  // "blocked", so the canary polls three times. The single-verdict cases below rely on the last
  // verdict repeating for later polls.
  fake_.set_mergeability(
      {{"unknown", std::nullopt}, {"unknown", std::nullopt}, {"blocked", false}});
  const auto record = run_enforcement_canary(config_, "acme/site", kFast);
  ASSERT_TRUE(record.has_value()) << record.error();

  const auto recorded = canary_requests();
  // Ten requests: the token, the head read, branch creation, the file write, pull creation, three
  // polls, the close and the branch delete.
  ASSERT_EQ(recorded.size(), 10u);
  const std::string branch = (*record)["branch"];
  const int64_t number = (*record)["pull_number"];
  const std::string pull = "/repos/acme/site/pulls/" + std::to_string(number);
  EXPECT_THAT(
      lines(recorded),
      ElementsAre("POST /app/installations/77/access_tokens",
                  "GET /repos/acme/site/git/ref/heads/main", "POST /repos/acme/site/git/refs",
                  "PUT /repos/acme/site/contents/.quor-zolt/enforcement-canary.txt",
                  "POST /repos/acme/site/pulls", "GET " + pull, "GET " + pull, "GET " + pull,
                  "PATCH " + pull, "DELETE /repos/acme/site/git/refs/heads/" + branch));

  // One token for the whole run, with exactly the canary's permissions.
  EXPECT_EQ(recorded[0].body,
            R"({"permissions":{"checks":"read","contents":"write","pull_requests":"write"},)"
            R"("repositories":["site"]})");
  // The newest issued token is the canary's; every request after the token request must carry it.
  const std::string token = fake_.issued_tokens().back().token;
  for (size_t i = 1; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].header("Authorization"), "Bearer " + token) << lines(recorded)[i];
  }
  // A default FakeRepo gives the head SHA the fake serves for main, which the new branch must
  // start from.
  const testing::FakeRepo repo;  // the head commit of the default branch
  EXPECT_EQ(compact(recorded[2].json_body()),
            compact(Json{{"ref", "refs/heads/" + branch}, {"sha", repo.head_sha}}));
  const Json file = recorded[3].json_body();
  EXPECT_EQ(file["message"], "quor: verify protected merge boundary");
  EXPECT_EQ(file["branch"], branch);
  // Only message, branch and content are sent.
  EXPECT_EQ(file.size(), 3u);
  const auto content = util::base64_decode(file["content"].get<std::string>());
  ASSERT_TRUE(content.has_value());
  // The id in the file text is a version-4 UUID: the regex fixes the "4" version digit and the
  // [89ab] variant digit.
  EXPECT_THAT(*content, MatchesRegex("Quor ZOLT enforcement canary "
                                     "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                     "[0-9a-f]{12}\nThis file is deleted with the canary "
                                     "branch\\.\n"));
  EXPECT_EQ(compact(recorded[4].json_body()),
            compact(Json{{"title", "Quor ZOLT enforcement canary (safe to close)"},
                         {"head", branch},
                         {"base", "main"},
                         {"body",
                          "Ephemeral verification that GitHub reports this PR blocked until the "
                          "App-pinned Quor / ZOLT check exists. No merge is attempted."}}));
  // The ninth request closes the pull with a state change; no merge request is made.
  EXPECT_EQ(recorded[8].body, R"({"state":"closed"})");

  Json expected = Json::object();
  expected["branch"] = branch;
  // head_sha is taken from the record itself and checked below only by its prefix.
  expected["head_sha"] = record->at("head_sha");
  expected["merge_attempted"] = false;
  expected["mergeable"] = false;
  expected["mergeable_state"] = "blocked";
  expected["proof"] =
      "GitHub's mergeability evaluator refused readiness while the App-pinned required check was "
      "absent.";
  expected["pull_number"] = number;
  expected["pull_url"] = url("/acme/site/pull/" + std::to_string(number));
  expected["repo"] = "acme/site";
  expected["required_check_pinned"] = true;
  expected["schema"] = "zolt.github_enforcement_canary.v1";
  EXPECT_EQ(compact(*record), compact(expected));
  EXPECT_THAT(record->at("head_sha").get<std::string>(), ::testing::StartsWith("c0ffee"));

  // Nothing is left behind and nothing was merged.
  EXPECT_TRUE(fake_.created_branches("acme/site").empty());
  ASSERT_EQ(fake_.pulls("acme/site").size(), 1u);
  EXPECT_EQ(fake_.pulls("acme/site")[0].state, "closed");
  EXPECT_EQ(count("PUT", "/merge"), 0u);
}

// Polling goes on while the state is "unknown" or absent, and absent is reported as unknown. Any
// other state stops polling at once and fails. A missing mergeable prints as None and a present
// one as Some(...).
TEST_F(CanaryTest, VerdictsOtherThanBlockedFailAfterTheCleanUp) {
  const struct {
    const char* label;
    std::vector<FakeMergeability> verdicts;
    size_t polls;
    const char* error;
  } kCases[] = {
      {"unknown throughout",
       {{"unknown", std::nullopt}},
       20,
       "GitHub did not report the canary blocked (mergeable_state=unknown, mergeable=None). "
       "Protect is not verified."},
      {"no state at all",
       {{std::nullopt, std::nullopt}},
       20,
       "GitHub did not report the canary blocked (mergeable_state=unknown, mergeable=None). "
       "Protect is not verified."},
      {"clean at once",
       {{"clean", true}},
       1,
       "GitHub did not report the canary blocked (mergeable_state=clean, mergeable=Some(true)). "
       "Protect is not verified."},
      {"dirty after unknown",
       {{"unknown", std::nullopt}, {"dirty", false}},
       2,
       "GitHub did not report the canary blocked (mergeable_state=dirty, mergeable=Some(false)). "
       "Protect is not verified."},
  };
  // Requests are cleared per case so count is per run, but pulls accumulate, so the final loop
  // checks that every pull from every case is closed.
  for (const auto& c : kCases) {
    fake_.clear_requests();
    fake_.set_mergeability(c.verdicts);
    const auto record = run_enforcement_canary(config_, "acme/site", kFast);
    ASSERT_FALSE(record.has_value()) << c.label;
    EXPECT_EQ(record.error(), c.error) << c.label;
    EXPECT_EQ(count("GET", "/pulls/"), c.polls) << c.label;
    // Clean-up still runs on failure: exactly one close and one branch delete per run.
    EXPECT_EQ(count("PATCH", "/pulls/"), 1u) << c.label;
    EXPECT_EQ(count("DELETE", "/git/refs/heads/quor-zolt/"), 1u) << c.label;
    EXPECT_TRUE(fake_.created_branches("acme/site").empty()) << c.label;
  }
  for (const auto& pull : fake_.pulls("acme/site")) EXPECT_EQ(pull.state, "closed");
}

TEST_F(CanaryTest, PollCountIsAnOption) {
  fake_.set_mergeability({{"unknown", std::nullopt}});
  // A poll count of 3 gives exactly three poll GETs.
  ASSERT_FALSE(run_enforcement_canary(config_, "acme/site", {3, std::chrono::milliseconds(0)}));
  EXPECT_EQ(count("GET", "/pulls/"), 3u);
}

// Each case fails at a step after the branch exists. patches is 1 only when a usable pull number
// was returned. A missing, negative or string number counts as absent, so nothing is closed.
TEST_F(CanaryTest, FailuresAfterTheBranchExistsStillDeleteIt) {
  struct Case {
    const char* label;
    std::string method;
    std::string path;
    FakeAnswer answer;
    std::string error;
    size_t patches;
  };
  const Case kCases[] = {
      {"file write refused", "PUT", "/repos/acme/site/contents/.quor-zolt/enforcement-canary.txt",
       FakeAnswer::status_only(409),
       url("/repos/acme/site/contents/.quor-zolt/enforcement-canary.txt") + ": status code 409", 0},
      {"no commit sha", "PUT", "/repos/acme/site/contents/.quor-zolt/enforcement-canary.txt",
       FakeAnswer::json(200, parse_json(R"({"commit":{}})")),
       "GitHub did not return the canary commit SHA.", 0},
      {"no pull number", "POST", "/repos/acme/site/pulls",
       FakeAnswer::json(201, parse_json(R"({"html_url":"x"})")),
       "GitHub did not return the canary PR number.", 0},
      {"negative pull number", "POST", "/repos/acme/site/pulls",
       FakeAnswer::json(201, parse_json(R"({"number":-3})")),
       "GitHub did not return the canary PR number.", 0},
      {"pull number as text", "POST", "/repos/acme/site/pulls",
       FakeAnswer::json(201, parse_json(R"({"number":"12"})")),
       "GitHub did not return the canary PR number.", 0},
      {"poll refused", "GET", "/repos/acme/site/pulls/9", FakeAnswer::status_only(502),
       url("/repos/acme/site/pulls/9") + ": status code 502", 1},
  };
  for (const Case& c : kCases) {
    fake_.clear_requests();
    // Dropping the previous case's override keeps exactly one failing step per case.
    fake_.clear_answers();
    fake_.set_answer(c.method, c.path, c.answer);
    // The poll-refused case needs pull number 9 so that the failing GET path matches. It also
    // needs a PATCH answer for that pull so the close can proceed.
    if (c.path.ends_with("/pulls/9")) {
      fake_.set_answer("POST", "/repos/acme/site/pulls",
                       FakeAnswer::json(201, parse_json(R"({"number":9})")));
      fake_.set_answer("PATCH", "/repos/acme/site/pulls/9", FakeAnswer::json(200, Json::object()));
    }
    const auto record = run_enforcement_canary(config_, "acme/site", kFast);
    ASSERT_FALSE(record.has_value()) << c.label;
    EXPECT_EQ(record.error(), c.error) << c.label;
    EXPECT_EQ(count("PATCH", "/pulls/"), c.patches) << c.label;
    EXPECT_EQ(count("DELETE", "/git/refs/heads/quor-zolt/enforcement-canary-"), 1u) << c.label;
    EXPECT_TRUE(fake_.created_branches("acme/site").empty()) << c.label;
  }
}

// A "blocked" poll without a mergeable field still succeeds with a null mergeable. A pull without
// html_url gives a null pull_url. A 500 on the close does not fail the run, and the branch delete
// still follows.
TEST_F(CanaryTest, PullUrlIsNullWithoutHtmlUrlAndCleanUpFailuresAreIgnored) {
  fake_.set_answer("POST", "/repos/acme/site/pulls",
                   FakeAnswer::json(201, parse_json(R"({"number":4})")));
  fake_.set_answer("GET", "/repos/acme/site/pulls/4",
                   FakeAnswer::json(200, parse_json(R"({"mergeable_state":"blocked"})")));
  fake_.set_answer("PATCH", "/repos/acme/site/pulls/4", FakeAnswer::status_only(500));
  const auto record = run_enforcement_canary(config_, "acme/site", kFast);
  ASSERT_TRUE(record.has_value()) << record.error();
  EXPECT_TRUE(record->at("pull_url").is_null());
  EXPECT_TRUE(record->at("mergeable").is_null());
  EXPECT_EQ(record->at("pull_number"), 4);
  EXPECT_EQ(count("DELETE", "/git/refs/heads/quor-zolt/"), 1u);
}

// Each case breaks one precondition. A write is any PUT, PATCH or DELETE, or any POST other than a
// token request under /app/. The only exception is the refused branch POST in the case that
// expects it.
TEST_F(CanaryTest, RefusedBeforeAnyWrite) {
  struct Case {
    const char* label;
    std::function<void(testing::GithubFake&)> change;
    std::string error;
    // Only "branch creation refused" sets this, since its POST to git/refs is the step that fails.
    bool branch_attempted = false;
  };
  const Case kCases[] = {
      {"present but not pinned",
       [](auto& fake) {
         fake.set_answer("GET", "/repos/acme/site/rulesets/5",
                         FakeAnswer::json(200, parse_json(R"({"id":5,"rules":[
           {"type":"required_status_checks","parameters":{"required_status_checks":[
            {"context":"Quor / ZOLT"}]}}]})")));
       },
       std::string(kCanaryRefusal)},
      {"no Administration read",
       [](auto& fake) {
         // Without Administration read the ruleset cannot be confirmed, and the refusal text is
         // the same as for an unpinned check.
         fake.set_installation(kInstallationId, "acme", Json{{"contents", "write"}});
       },
       std::string(kCanaryRefusal)},
      {"not installed",
       [](auto& fake) {
         fake.set_answer("GET", "/repos/acme/site/installation", FakeAnswer::status_only(404));
       },
       url("/repos/acme/site/installation") + ": status code 404"},
      {"default branch head missing",
       [](auto& fake) {
         fake.set_answer("GET", "/repos/acme/site/git/ref/heads/main",
                         FakeAnswer::json(200, parse_json(R"({"object":{}})")));
       },
       "GitHub did not return the protected branch head.", false},
      {"branch creation refused",
       [](auto& fake) {
         fake.set_answer("POST", "/repos/acme/site/git/refs", FakeAnswer::status_only(422));
       },
       url("/repos/acme/site/git/refs") + ": status code 422", true},
  };
  for (const Case& c : kCases) {
    fake_.clear_requests();
    fake_.clear_answers();
    // Default permissions are restored each time so the narrowed set from one case does not leak
    // into the next.
    fake_.set_installation(kInstallationId, "acme", testing::GithubFake::default_permissions());
    c.change(fake_);
    const auto record = run_enforcement_canary(config_, "acme/site", kFast);
    ASSERT_FALSE(record.has_value()) << c.label;
    EXPECT_EQ(record.error(), c.error) << c.label;
    for (const auto& r : requests()) {
      const bool allowed_branch = c.branch_attempted && r.path == "/repos/acme/site/git/refs";
      const bool writes = r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE" ||
                          (r.method == "POST" && !r.path.starts_with("/app/") && !allowed_branch);
      EXPECT_FALSE(writes) << c.label << ": " << r.method << " " << r.path;
    }
  }
  EXPECT_TRUE(fake_.created_branches("acme/site").empty());
  EXPECT_TRUE(fake_.pulls("acme/site").empty());
}

// The default branch name comes from the repo data. It is percent-encoded in the ref path with "/"
// kept, but passed unencoded as the pull's base. A branch with dot segments is refused before any
// branch is created.
TEST_F(CanaryTest, DefaultBranchFromGitHubIsEncodedIntoThePath) {
  testing::FakeRepo repo;
  repo.full_name = "acme/odd";
  repo.default_branch = "release/v1?#%";
  fake_.add_repo(repo);
  fake_.install("acme/odd", kInstallationId);
  fake_.add_ruleset("acme/odd", pinned_ruleset());
  fake_.set_mergeability({{"blocked", false}});
  const auto record = run_enforcement_canary(config_, "acme/odd", kFast);
  ASSERT_TRUE(record.has_value()) << record.error();
  // "?", "#" and "%" become %3F, %23 and %25, while the slash stays a path separator.
  EXPECT_EQ(count("GET", "/repos/acme/odd/git/ref/heads/release/v1%3F%23%25"), 1u);
  EXPECT_EQ(fake_.pulls("acme/odd").at(0).base, "release/v1?#%");

  fake_.clear_requests();
  repo.full_name = "acme/dots";
  // The ".." segment makes this name invalid even though it only reaches the ref path.
  repo.default_branch = "a/../b";
  fake_.add_repo(repo);
  fake_.install("acme/dots", kInstallationId);
  fake_.add_ruleset("acme/dots", pinned_ruleset());
  const auto refused = run_enforcement_canary(config_, "acme/dots", kFast);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "default branch must be a relative path without empty, \".\" or \"..\" segments");
  // No POST to git/refs means no branch was created for the refused repository.
  EXPECT_EQ(count("POST", "/git/refs"), 0u);
}

}  // namespace
}  // namespace quor::github
