#include "github/execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "github_testing.h"
#include "store/store_testing.h"
#include "util/base64.h"
#include "util/hash.h"

namespace quor::github {
namespace {

using canonical::Json;
using records::ActionClass;
using testing::compact;
using ::testing::ElementsAre;
using testing::FakeAnswer;
using testing::GithubTest;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::parse_json;

constexpr char kDevToken[] = "dev-token-123";

records::CanonicalActionEnvelope envelope_of(ActionClass action_class, std::string_view payload,
                                             std::optional<std::string> branch = std::nullopt,
                                             std::optional<std::string> repo = "acme/site") {
  auto envelope = store::testing::sample_envelope("attempt-1");
  envelope.action_class = action_class;
  envelope.repo = std::move(repo);
  envelope.branch = std::move(branch);
  envelope.payload = parse_json(payload);
  return envelope;
}

class ExecutionTest : public GithubTest {
 protected:
  ExecutionTest() { fake_.add_user_token(kDevToken); }
  void without_app() { config_.app_private_key.reset(); }
};

TEST_F(ExecutionTest, ReadsExecuteNothingAndNeedNoCredential) {
  without_app();
  for (const char* repo : {"acme/site", "acme/site/extra"}) {
    const auto result = execute_github_release(
        config_, std::nullopt, envelope_of(ActionClass::kReadFiles, "{}", {}, repo));
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(compact(*result),
              std::string(R"({"executor":"quor-github-app","op":"read","repo":")") + repo + "\"}");
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(ExecutionTest, RefusedClassesAndBadReposMakeNoRequest) {
  const struct {
    ActionClass action_class;
    std::optional<std::string> repo;
    const char* error;
  } kCases[] = {
      {ActionClass::kMergeToProtectedBranch, "acme/site",
       "merge requires a pull number; use open_pr then a human merge gate"},
      {ActionClass::kDeploy, "acme/site", "deploy is not a Quor-executed GitHub write"},
      {ActionClass::kShellExec, "acme/site", "shell_exec is not a Quor-executed GitHub write"},
      {ActionClass::kDocsWrite, std::nullopt, "envelope missing repo"},
      {ActionClass::kReadFiles, "acme", "repo must be owner/name"},
      {ActionClass::kDocsWrite, "acme/site/extra", "repo must be owner/name"},
      {ActionClass::kOpenPr, "acme/..", "repo must be owner/name"},
      {ActionClass::kDocsWrite, "/site", "repo must be owner/name"},
  };
  for (const auto& c : kCases) {
    const auto result = execute_github_release(
        config_, kDevToken, envelope_of(c.action_class, "{}", "feature", c.repo));
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error(), c.error);
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(fake_.issued_tokens().empty());
}

TEST_F(ExecutionTest, NewFileGetsTheDefaultPathAndTheIndentedPayloadOnMain) {
  const auto result = execute_github_release(
      config_, kDevToken,
      envelope_of(ActionClass::kDocsWrite, R"({"note":"x","n":[1,{}],"e":[],"s":"\"q\""})"));
  ASSERT_TRUE(result.has_value()) << result.error();

  const std::string kPath = "/repos/acme/site/contents/.quor/receipts/attempt-1.json";
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/installation",
                                           "POST /app/installations/77/access_tokens",
                                           "GET " + kPath + "?ref=main", "PUT " + kPath));
  const std::string kPretty =
      "{\n  \"e\": [],\n  \"n\": [\n    1,\n    {}\n  ],\n  \"note\": \"x\",\n  \"s\": "
      "\"\\\"q\\\"\"\n}";
  EXPECT_EQ(fake_.file("acme/site", "main", ".quor/receipts/attempt-1.json"), kPretty);
  const auto put = requests().back();
  EXPECT_EQ(put.body, R"({"branch":"main","content":")" + util::base64_encode(kPretty) +
                          R"(","message":"quor: release attempt-1"})");
  EXPECT_EQ(put.header("Content-Type"), "application/json");

  const auto issued = fake_.issued_tokens();
  ASSERT_EQ(issued.size(), 1u);
  EXPECT_EQ(put.header("Authorization"), "Bearer " + issued[0].token);
  EXPECT_EQ(compact(*result),
            compact(Json{{"executor", "quor-github-app"},
                         {"html_url", url("/acme/site/blob/main/.quor/receipts/attempt-1.json")},
                         {"op", "put_contents"},
                         {"path", ".quor/receipts/attempt-1.json"}}));
  EXPECT_THAT(compact(*result), Not(HasSubstr(issued[0].token)));
}

TEST_F(ExecutionTest, ExistingFileIsReplacedWithItsShaUsingTheDevelopmentToken) {
  without_app();
  fake_.put_file("acme/site", "feature", "docs/a.md", "old text");
  const auto result = execute_github_release(
      config_, "  " + std::string(kDevToken) + " ",
      envelope_of(ActionClass::kBusinessLogic, R"({"path":"docs/a.md","content":"new text"})",
                  "feature"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_EQ(fake_.file("acme/site", "feature", "docs/a.md"), "new text");
  const auto recorded = requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].query, "ref=feature");
  EXPECT_EQ(recorded[1].json_body().value("sha", ""), testing::GithubFake::file_sha("old text"));
  for (const auto& r : recorded) EXPECT_EQ(r.header("Authorization"), "Bearer dev-token-123");
  EXPECT_EQ(result->value("executor", ""), "quor-dev-vault");
  EXPECT_THAT(compact(*result), Not(HasSubstr(kDevToken)));
}

TEST_F(ExecutionTest, ContentThatIsNotTextWritesTheWholePayload) {
  ASSERT_TRUE(execute_github_release(
                  config_, kDevToken,
                  envelope_of(ActionClass::kTestWrite, R"({"path":"t.txt","content":5})"))
                  .has_value());
  EXPECT_EQ(fake_.file("acme/site", "main", "t.txt"),
            "{\n  \"content\": 5,\n  \"path\": \"t.txt\"\n}");
}

TEST_F(ExecutionTest, TheCurrentFileReadDecidesWhetherToWrite) {
  without_app();
  const struct {
    FakeAnswer answer;
    std::optional<std::string> error;  // nullopt: written, without a sha
  } kCases[] = {
      {FakeAnswer::status_only(401), ": status code 401"},
      {FakeAnswer::status_only(403), ": status code 403"},
      {FakeAnswer::status_only(500), ": status code 500"},
      {FakeAnswer::non_json(), "Failed to read JSON: "},
      {FakeAnswer::status_only(404), std::nullopt},
      {FakeAnswer::json(200, parse_json(R"([{"sha":"dir-entry"}])")), std::nullopt},
      {FakeAnswer::json(200, parse_json(R"({"sha":5})")), std::nullopt},
  };
  int index = 0;
  for (const auto& c : kCases) {
    // A file of its own per case: a file written by one case must not exist for the next.
    const std::string file = "f" + std::to_string(index++) + ".txt";
    const std::string path = "/repos/acme/site/contents/" + file;
    fake_.clear_requests();
    fake_.set_answer("GET", path, c.answer);
    const auto result = execute_github_release(
        config_, kDevToken,
        envelope_of(ActionClass::kDocsWrite, R"({"path":")" + file + R"(","content":"x"})"));
    const auto recorded = requests();
    if (c.error) {
      const std::string expected =
          c.error->starts_with(":") ? url(path) + "?ref=main" + *c.error : *c.error;
      ASSERT_FALSE(result.has_value()) << expected;
      EXPECT_THAT(result.error(), ::testing::StartsWith(expected));
      EXPECT_THAT(result.error(), Not(HasSubstr(kDevToken)));
      EXPECT_EQ(recorded.size(), 1u) << expected;  // no PUT
    } else {
      ASSERT_TRUE(result.has_value()) << result.error();
      ASSERT_EQ(recorded.size(), 2u);
      EXPECT_FALSE(recorded[1].json_body().contains("sha"));
    }
  }
}

TEST_F(ExecutionTest, AFailedWriteOrAnUnreadableAnswerFails) {
  without_app();
  fake_.set_answer("PUT", "/repos/acme/site/contents/f.txt", FakeAnswer::status_only(409));
  const auto conflict = execute_github_release(
      config_, kDevToken,
      envelope_of(ActionClass::kDocsWrite, R"({"path":"f.txt","content":"x"})"));
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error(), url("/repos/acme/site/contents/f.txt") + ": status code 409");

  fake_.set_answer("PUT", "/repos/acme/site/contents/f.txt", FakeAnswer::non_json());
  EXPECT_THAT(execute_github_release(config_, kDevToken,
                                     envelope_of(ActionClass::kDocsWrite, R"({"path":"f.txt"})"))
                  .error(),
              ::testing::StartsWith("Failed to read JSON: "));

  // An answer without content.html_url gives null.
  fake_.set_answer("PUT", "/repos/acme/site/contents/f.txt",
                   FakeAnswer::json(200, parse_json(R"({"content":null})")));
  const auto written = execute_github_release(
      config_, kDevToken, envelope_of(ActionClass::kDocsWrite, R"({"path":"f.txt"})"));
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_TRUE(written->at("html_url").is_null());
}

TEST_F(ExecutionTest, HostilePayloadPathsCannotChangeTheTarget) {
  without_app();
  const char* kRefused[] = {
      "../../collaborators/x", "docs/../../../orgs/acme", "/etc/passwd", "docs//x", "", "."};
  for (const char* path : kRefused) {
    Json payload = Json::object();
    payload["path"] = path;
    auto envelope = envelope_of(ActionClass::kDocsWrite, "{}");
    envelope.payload = payload;
    const auto result = execute_github_release(config_, kDevToken, envelope);
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error(),
              "path must be a relative path without empty, \".\" or \"..\" segments");
  }
  EXPECT_TRUE(requests().empty());

  // Query and fragment characters stay inside the file name; a branch cannot add parameters.
  const auto result = execute_github_release(
      config_, kDevToken,
      envelope_of(ActionClass::kDocsWrite, R"({"path":"a?ref=x#y","content":"c"})", "b&ref=evil"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(request_lines(),
              ElementsAre("GET /repos/acme/site/contents/a%3Fref%3Dx%23y?ref=b%26ref%3Devil",
                          "PUT /repos/acme/site/contents/a%3Fref%3Dx%23y"));
  EXPECT_EQ(fake_.file("acme/site", "b&ref=evil", "a?ref=x#y"), "c");
  EXPECT_EQ(result->value("path", ""), "a?ref=x#y");
}

TEST_F(ExecutionTest, WorkflowFilesNeedTheSettingWithTheAppButNotWithADevelopmentToken) {
  const auto envelope = envelope_of(ActionClass::kModifyGithubActions,
                                    R"({"path":".github/workflows/ci.yml","content":"on: push"})");
  const auto refused = execute_github_release(config_, kDevToken, envelope);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            "GitHub Actions writes require QUOR_GITHUB_WORKFLOWS_WRITE=1 and a GitHub App with "
            "Workflows: write.");
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/installation"));

  config_.workflows_write = true;
  ASSERT_TRUE(execute_github_release(config_, kDevToken, envelope).has_value());
  EXPECT_EQ(fake_.file("acme/site", "main", ".github/workflows/ci.yml"), "on: push");

  config_.workflows_write = false;
  without_app();
  fake_.clear_requests();
  const auto with_dev = execute_github_release(config_, kDevToken, envelope);
  ASSERT_TRUE(with_dev.has_value()) << with_dev.error();
  EXPECT_EQ(with_dev->value("executor", ""), "quor-dev-vault");
  EXPECT_EQ(requests().size(), 2u);
}

TEST_F(ExecutionTest, PullRequestsOpenFromTheEnvelopeBranch) {
  const auto result = execute_github_release(
      config_, kDevToken,
      envelope_of(ActionClass::kOpenPr, R"({"title":"Docs update"})", "feat/x"));
  ASSERT_TRUE(result.has_value()) << result.error();
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/installation",
                                           "POST /app/installations/77/access_tokens",
                                           "POST /repos/acme/site/pulls"));
  EXPECT_EQ(compact(fake_.issued_tokens().back().permissions), R"({"pull_requests":"write"})");
  EXPECT_EQ(requests().back().body,
            R"({"base":"main","body":"Exact-payload receipt attempt attempt-1",)"
            R"("head":"feat/x","title":"Docs update"})");
  const int64_t number = result->at("number").get<int64_t>();
  EXPECT_EQ(compact(*result),
            compact(Json{{"executor", "quor-github-app"},
                         {"html_url", url("/acme/site/pull/" + std::to_string(number))},
                         {"number", number},
                         {"op", "open_pr"}}));

  fake_.clear_requests();
  without_app();
  ASSERT_TRUE(
      execute_github_release(config_, kDevToken,
                             envelope_of(ActionClass::kOpenPr, R"({"base":"dev","title":3})", "f"))
          .has_value());
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests().back().body,
            R"({"base":"dev","body":"Exact-payload receipt attempt attempt-1",)"
            R"("head":"f","title":"Quor-released change"})");

  fake_.set_answer("POST", "/repos/acme/site/pulls", FakeAnswer::json(201, parse_json("[1]")));
  const auto odd =
      execute_github_release(config_, kDevToken, envelope_of(ActionClass::kOpenPr, "{}", "f"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(compact(*odd),
            R"({"executor":"quor-dev-vault","html_url":null,"number":null,"op":"open_pr"})");
}

// A write an earlier approval began is looked for first: what GitHub already holds is answered
// as written, with no second write; anything else is written as usual. find_github_release
// agrees with the look.
TEST_F(ExecutionTest, LookingFirstWritesOnlyWhatGithubDoesNotHoldYet) {
  without_app();
  // Longer than one of GitHub's 60-character Base64 lines.
  const std::string kLong(100, 'a');
  const auto put_file = [&](std::string branch, std::string content) {
    return [=, this] { fake_.put_file("acme/site", branch, "docs/a.md", content); };
  };
  const auto add_pull = [&](std::string head, std::string state, std::string body) {
    return [=, this] { fake_.add_pull("acme/site", {0, head, "main", state, body}); };
  };
  const std::string kOwnBody = "Exact-payload receipt attempt attempt-1";
  const struct {
    const char* name;
    ActionClass action_class;
    const char* branch;
    std::function<void()> before;  // the world as the first write left it
    bool held;                     // GitHub holds the write: nothing is written
  } kCases[] = {
      {"the same content", ActionClass::kDocsWrite, "f1", put_file("f1", kLong), true},
      {"other content", ActionClass::kDocsWrite, "f2", put_file("f2", kLong + "b"), false},
      {"the same content on another branch", ActionClass::kDocsWrite, "f3", put_file("main", kLong),
       false},
      {"no file", ActionClass::kDocsWrite, "f4", [] {}, false},
      {"an open pull request", ActionClass::kOpenPr, "p1", add_pull("p1", "open", ""), true},
      {"a closed one this attempt opened", ActionClass::kOpenPr, "p2",
       add_pull("p2", "closed", kOwnBody), true},
      {"a closed one of another attempt", ActionClass::kOpenPr, "p3",
       add_pull("p3", "closed", "Exact-payload receipt attempt attempt-0"), false},
      {"an open one of another head", ActionClass::kOpenPr, "p4", add_pull("p5", "open", ""),
       false},
      {"no pull request", ActionClass::kOpenPr, "p6", [] {}, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.before();
    fake_.clear_requests();
    const auto envelope = envelope_of(
        c.action_class, R"({"path":"docs/a.md","content":")" + kLong + R"("})", c.branch);
    const bool pull = c.action_class == ActionClass::kOpenPr;
    const auto found = find_github_release(config_, kDevToken, envelope);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->has_value(), c.held);
    const auto pulls_before = fake_.pulls("acme/site").size();

    const auto result = execute_github_release(config_, kDevToken, envelope, Release::kLookFirst);
    ASSERT_TRUE(result.has_value()) << result.error();
    size_t writes = 0;
    for (const auto& r : requests()) writes += r.method == "PUT" || r.method == "POST";
    EXPECT_EQ(writes, c.held ? 0u : 1u);
    EXPECT_EQ(fake_.pulls("acme/site").size(), pulls_before + (pull && !c.held ? 1 : 0));
    if (!pull) {
      EXPECT_EQ(fake_.file("acme/site", c.branch, "docs/a.md"), kLong);
    }
    EXPECT_EQ(result->value("op", ""), pull ? "open_pr" : "put_contents");
    if (c.held) {
      // The result of a found write has the shape of a written one.
      EXPECT_EQ(compact(*result), compact(**found));
      const std::string html_url = result->value("html_url", "");
      EXPECT_TRUE(html_url.starts_with(url(pull ? "/acme/site/pull/" : "/acme/site/blob/")))
          << html_url;
    }
  }
  // The pull request filter names the head as GitHub wants it, "owner:branch".
  const auto look = [&] {
    for (const auto& r : requests()) {
      if (r.method == "GET" && r.path == "/repos/acme/site/pulls") return r.query;
    }
    return std::string();
  }();
  EXPECT_EQ(look, "state=all&head=acme%3Ap6&base=main&per_page=100");
}

// GitHub answers a file over 1 MB without its content ("encoding": "none"): its blob id tells
// whether it holds the payload.
TEST_F(ExecutionTest, LookingFirstKnowsALargeFileByItsBlobId) {
  without_app();
  const std::string kContent = "x";
  const struct {
    const char* name;
    std::string sha;
    bool held;
  } kCases[] = {
      {"the payload's blob id", util::git_blob_id(kContent), true},
      {"another blob id", util::git_blob_id(kContent + "y"), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fake_.clear_requests();
    fake_.set_answer("GET", "/repos/acme/site/contents/docs/big.bin",
                     FakeAnswer::json(200, Json{{"type", "file"},
                                                {"path", "docs/big.bin"},
                                                {"sha", c.sha},
                                                {"size", 2000000},
                                                {"encoding", "none"},
                                                {"content", ""}}));
    const auto envelope =
        envelope_of(ActionClass::kDocsWrite, R"({"path":"docs/big.bin","content":"x"})", "feature");
    const auto found = find_github_release(config_, kDevToken, envelope);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->has_value(), c.held);
    const auto result = execute_github_release(config_, kDevToken, envelope, Release::kLookFirst);
    ASSERT_TRUE(result.has_value()) << result.error();
    size_t writes = 0;
    for (const auto& r : requests()) writes += r.method == "PUT";
    EXPECT_EQ(writes, c.held ? 0u : 1u);
    fake_.clear_answers();
  }
}

TEST_F(ExecutionTest, LookingFirstFailsWithoutAWriteWhenGithubCannotTell) {
  without_app();
  const struct {
    ActionClass action_class;
    const char* method;
    const char* path;
  } kCases[] = {
      {ActionClass::kDocsWrite, "GET", "/repos/acme/site/contents/docs/a.md"},
      {ActionClass::kOpenPr, "GET", "/repos/acme/site/pulls"},
  };
  for (const auto& c : kCases) {
    fake_.clear_requests();
    fake_.set_answer(c.method, c.path, FakeAnswer::status_only(502));
    const auto envelope =
        envelope_of(c.action_class, R"({"path":"docs/a.md","content":"x"})", "feature");
    const auto found = find_github_release(config_, kDevToken, envelope);
    ASSERT_FALSE(found.has_value());
    EXPECT_THAT(found.error(), HasSubstr("status code 502"));
    const auto result = execute_github_release(config_, kDevToken, envelope, Release::kLookFirst);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), found.error());
    EXPECT_EQ(requests().size(), 2u);  // the two looks, and no write
    fake_.clear_answers();
  }
}

TEST_F(ExecutionTest, PullRequestWithoutBranchFailsAfterTheCredential) {
  const auto result =
      execute_github_release(config_, kDevToken, envelope_of(ActionClass::kOpenPr, "{}"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "open_pr needs branch");
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/installation",
                                           "POST /app/installations/77/access_tokens"));
}

TEST_F(ExecutionTest, CredentialRefusalsArePassedOn) {
  without_app();
  config_.hosted_profile = true;
  EXPECT_EQ(execute_github_release(config_, kDevToken, envelope_of(ActionClass::kDocsWrite, "{}"))
                .error(),
            "Production GitHub execution requires a GitHub App installation token. Dev fallback "
            "tokens are disabled.");
  config_.hosted_profile = false;
  EXPECT_EQ(
      execute_github_release(config_, std::nullopt, envelope_of(ActionClass::kOpenPr, "{}", "f"))
          .error(),
      "GitHub vault empty. Install the GitHub App or connect a local/dev fallback token.");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace quor::github
