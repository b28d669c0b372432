/*
 * Tests execute_github_release and find_github_release. execute_github_release turns an approved
 * envelope into one GitHub write (a contents PUT or a pull request POST), or into a no-op for
 * reads. find_github_release looks for a write an earlier attempt already made. The order the
 * tests check is: validate the class and repo, get a credential (App installation token, else dev
 * token), read the current file or search commits and pulls, run the caller's BeforeWrite hook,
 * then send the single write. Errors carry a WriteSent value saying whether GitHub may hold the
 * write, and each check reads the fake's recorded requests to prove what was sent.
 */
#include "github/execution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "github_testing.h"
#include "store/store_testing.h"
#include "util/base64.h"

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

// The fixture registers this with the fake as a user token, so it authorizes requests when the App
// is switched off.
constexpr char kDevToken[] = "dev-token-123";

// Starts from the store's sample envelope, whose attempt id "attempt-1" appears below in paths,
// commit messages and pull request bodies. The payload is given as JSON text, and repo may be
// nullopt to test its absence.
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
  // Dropping the private key turns the App off, leaving only the dev token path.
  void without_app() { config_.app_private_key.reset(); }
};

// Reads succeed with no credential and no request at all, and the repo is echoed as given, even
// with a third segment. The result names the App executor either way.
TEST_F(ExecutionTest, ReadsExecuteNothingAndNeedNoCredential) {
  without_app();
  for (const char* repo : {"acme/site", "acme/site/extra"}) {
    const auto result = execute_github_release(
        config_, std::nullopt, envelope_of(ActionClass::kReadFiles, "{}", {}, repo));
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(compact(*result),
              std::string(R"({"executor":"quor-github-app","op":"read","repo":")") + repo + "\"}");
  }
  EXPECT_TRUE(requests().empty());
}

// Every refusal here happens before any request or token is made: the merge, deploy and shell
// classes, a missing repo, and malformed repos.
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
    const auto envelope = envelope_of(c.action_class, "{}", "feature", c.repo);
    const auto result = execute_github_release(config_, kDevToken, envelope);
    ASSERT_FALSE(result.has_value()) << c.error;
    EXPECT_EQ(result.error().text, c.error);
    // kNo tells the caller that nothing could have reached GitHub.
    EXPECT_EQ(result.error().write, WriteSent::kNo);
    // No write of it could ever have been sent, so GitHub holds none, without being asked.
    const auto found = find_github_release(config_, kDevToken, envelope);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_FALSE(found->has_value());
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(fake_.issued_tokens().empty());
}

// With no path in the payload, the file goes to .quor/receipts/<attempt id>.json on main and holds
// the whole payload pretty-printed. The App flow runs in a set order: installation lookup, token,
// read of the current file at the branch, then the PUT.
TEST_F(ExecutionTest, NewFileGetsTheDefaultPathAndTheIndentedPayloadOnMain) {
  const auto result = execute_github_release(
      config_, kDevToken,
      envelope_of(ActionClass::kDocsWrite, R"({"note":"x","n":[1,{}],"e":[],"s":"\"q\""})"));
  ASSERT_TRUE(result.has_value()) << result.error().text;

  const std::string kPath = "/repos/acme/site/contents/.quor/receipts/attempt-1.json";
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/installation",
                                           "POST /app/installations/77/access_tokens",
                                           "GET " + kPath + "?ref=main", "PUT " + kPath));
  // The expected file text has keys sorted (e, n, note, s), two-space indent, and the string's
  // escaped quotes kept.
  const std::string kPretty =
      "{\n  \"e\": [],\n  \"n\": [\n    1,\n    {}\n  ],\n  \"note\": \"x\",\n  \"s\": "
      "\"\\\"q\\\"\"\n}";
  EXPECT_EQ(fake_.file("acme/site", "main", ".quor/receipts/attempt-1.json"), kPretty);
  const auto put = requests().back();
  // The PUT body carries the branch, the base64 of the exact file text, and a commit message
  // naming the attempt. A later look-first search matches that message to recognise the attempt's
  // own commit.
  EXPECT_EQ(put.body, R"({"branch":"main","content":")" + util::base64_encode(kPretty) +
                          R"(","message":"quor: release attempt-1"})");
  EXPECT_EQ(put.header("Content-Type"), "application/json");

  const auto issued = fake_.issued_tokens();
  ASSERT_EQ(issued.size(), 1u);
  // The minted token authorizes the PUT but must never appear in the returned result.
  EXPECT_EQ(put.header("Authorization"), "Bearer " + issued[0].token);
  EXPECT_EQ(compact(*result),
            compact(Json{{"executor", "quor-github-app"},
                         {"html_url", url("/acme/site/blob/main/.quor/receipts/attempt-1.json")},
                         {"op", "put_contents"},
                         {"path", ".quor/receipts/attempt-1.json"}}));
  EXPECT_THAT(compact(*result), Not(HasSubstr(issued[0].token)));
}

// With the App off, the dev token is trimmed of blanks before use. The read finds the existing
// file on the feature branch, so the PUT carries its sha, here the fake's sha of "old text".
TEST_F(ExecutionTest, ExistingFileIsReplacedWithItsShaUsingTheDevelopmentToken) {
  without_app();
  fake_.put_file("acme/site", "feature", "docs/a.md", "old text");
  const auto result = execute_github_release(
      config_, "  " + std::string(kDevToken) + " ",
      envelope_of(ActionClass::kBusinessLogic, R"({"path":"docs/a.md","content":"new text"})",
                  "feature"));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_EQ(fake_.file("acme/site", "feature", "docs/a.md"), "new text");
  const auto recorded = requests();
  ASSERT_EQ(recorded.size(), 2u);
  EXPECT_EQ(recorded[0].query, "ref=feature");
  EXPECT_EQ(recorded[1].json_body().value("sha", ""), testing::GithubFake::file_sha("old text"));
  // Both the read and the write use the trimmed token.
  for (const auto& r : recorded) EXPECT_EQ(r.header("Authorization"), "Bearer dev-token-123");
  EXPECT_EQ(result->value("executor", ""), "quor-dev-vault");
  EXPECT_THAT(compact(*result), Not(HasSubstr(kDevToken)));
}

// When content is not a string, the whole payload, pretty-printed and path included, becomes the
// file.
TEST_F(ExecutionTest, ContentThatIsNotTextWritesTheWholePayload) {
  ASSERT_TRUE(execute_github_release(
                  config_, kDevToken,
                  envelope_of(ActionClass::kTestWrite, R"({"path":"t.txt","content":5})"))
                  .has_value());
  EXPECT_EQ(fake_.file("acme/site", "main", "t.txt"),
            "{\n  \"content\": 5,\n  \"path\": \"t.txt\"\n}");
}

// The read before the write decides what happens. An auth error, a server error or an unreadable
// body stops with kNo and sends no PUT. A 404, a directory listing, or a sha that is not a string
// all count as no file, so the PUT goes out without a sha.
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
    // Cleared per case, so the recorded list holds only this case's read and possible write.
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
      EXPECT_THAT(result.error().text, ::testing::StartsWith(expected));
      // The token must not leak into the error text.
      EXPECT_THAT(result.error().text, Not(HasSubstr(kDevToken)));
      EXPECT_EQ(result.error().write, WriteSent::kNo);
      EXPECT_EQ(recorded.size(), 1u) << expected;  // no PUT
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().text;
      ASSERT_EQ(recorded.size(), 2u);
      // A PUT without a sha creates the file.
      EXPECT_FALSE(recorded[1].json_body().contains("sha"));
    }
  }
}

// A failed write tells whether GitHub may have taken it: a 4xx answer is a refusal (nothing was
// written); no final answer, a 5xx or an answer that cannot be read may hide a write.
TEST_F(ExecutionTest, AFailedWriteTellsWhetherGithubMayHaveTakenIt) {
  without_app();
  const std::string kPath = "/repos/acme/site/contents/f.txt";
  const struct {
    FakeAnswer answer;
    const char* error;  // the start of the text; a leading ":" follows the URL
    WriteSent write;
  } kCases[] = {
      {FakeAnswer::status_only(403), ": status code 403", WriteSent::kRefused},
      {FakeAnswer::status_only(404), ": status code 404", WriteSent::kRefused},
      {FakeAnswer::status_only(409), ": status code 409", WriteSent::kRefused},
      {FakeAnswer::status_only(422), ": status code 422", WriteSent::kRefused},
      {FakeAnswer::status_only(500), ": status code 500", WriteSent::kMaybe},
      {FakeAnswer::status_only(502), ": status code 502", WriteSent::kMaybe},
      {FakeAnswer::non_json(), "Failed to read JSON: ", WriteSent::kMaybe},
      // A redirect the client may not follow: the request reached GitHub, its answer never came.
      {FakeAnswer::redirect(307, "http://192.0.2.1/elsewhere"), "", WriteSent::kMaybe},
  };
  // Only the PUT's answer is overridden; the read of f.txt is answered normally, so each case
  // reaches the write.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.error);
    fake_.set_answer("PUT", kPath, c.answer);
    const auto result = execute_github_release(
        config_, kDevToken,
        envelope_of(ActionClass::kDocsWrite, R"({"path":"f.txt","content":"x"})"));
    ASSERT_FALSE(result.has_value());
    // For the redirect the expected text is empty, so StartsWith always matches and only the
    // WriteSent value is tested.
    const std::string expected = c.error[0] == ':' ? url(kPath) + c.error : std::string(c.error);
    EXPECT_THAT(result.error().text, ::testing::StartsWith(expected));
    EXPECT_EQ(result.error().write, c.write);
  }

  // An answer without content.html_url gives null.
  fake_.set_answer("PUT", kPath, FakeAnswer::json(200, parse_json(R"({"content":null})")));
  const auto written = execute_github_release(
      config_, kDevToken, envelope_of(ActionClass::kDocsWrite, R"({"path":"f.txt"})"));
  ASSERT_TRUE(written.has_value()) << written.error().text;
  EXPECT_TRUE(written->at("html_url").is_null());
}

// The caller's hook runs once, just before the request that writes, after every read; when it
// fails nothing is sent. A write that stops earlier never runs it.
TEST_F(ExecutionTest, TheHookRunsJustBeforeTheWriteAndItsFailureSendsNothing) {
  without_app();
  std::vector<std::vector<std::string>> seen;  // the requests made before each call
  bool fail = false;
  // Records the requests sent before each call, so the expectations below show exactly when the
  // hook ran.
  const BeforeWrite hook = [&]() -> std::expected<void, std::string> {
    seen.push_back(request_lines());
    if (fail) return std::unexpected("store refused the mark");
    return {};
  };
  const auto file = envelope_of(ActionClass::kDocsWrite, R"({"path":"f.txt","content":"x"})");
  const auto pull = envelope_of(ActionClass::kOpenPr, "{}", "feature");

  ASSERT_TRUE(execute_github_release(config_, kDevToken, file, Release::kWrite, hook).has_value());
  ASSERT_TRUE(execute_github_release(config_, kDevToken, pull, Release::kWrite, hook).has_value());
  // For the file, the hook ran after the read and before the PUT. For the pull request, which
  // reads nothing first, it ran before the POST, so its snapshot still holds the first call's two
  // requests.
  EXPECT_THAT(seen, ElementsAre(ElementsAre("GET /repos/acme/site/contents/f.txt?ref=main"),
                                ElementsAre("GET /repos/acme/site/contents/f.txt?ref=main",
                                            "PUT /repos/acme/site/contents/f.txt")));

  // Nothing sent: a refused class, no credential, a failed read, a write found by the look.
  seen.clear();
  fake_.clear_requests();
  // Deploy is refused outright, a nullopt token with the App off leaves no credential, and a 503
  // on the read stops before the write. None of these runs the hook.
  EXPECT_FALSE(execute_github_release(config_, kDevToken, envelope_of(ActionClass::kDeploy, "{}"),
                                      Release::kWrite, hook)
                   .has_value());
  EXPECT_FALSE(
      execute_github_release(config_, std::nullopt, file, Release::kWrite, hook).has_value());
  fake_.set_answer("GET", "/repos/acme/site/contents/f.txt", FakeAnswer::status_only(503));
  EXPECT_FALSE(execute_github_release(config_, kDevToken, file, Release::kWrite, hook).has_value());
  // Answers are reset so the look-first call reads normally. It finds the pull request opened just
  // above and returns without writing or calling the hook.
  fake_.clear_answers();
  ASSERT_TRUE(
      execute_github_release(config_, kDevToken, pull, Release::kLookFirst, hook).has_value());
  EXPECT_TRUE(seen.empty());

  // When the hook fails, its text becomes the error with kNo, and only the read was sent.
  fail = true;
  fake_.clear_requests();
  const auto refused = execute_github_release(
      config_, kDevToken, envelope_of(ActionClass::kDocsWrite, R"({"path":"g.txt"})"),
      Release::kWrite, hook);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text, "store refused the mark");
  EXPECT_EQ(refused.error().write, WriteSent::kNo);
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/contents/g.txt?ref=main"));
}

// The path is spliced into the contents URL, so paths that climb out, start at the root, hold
// empty segments, or are empty or "." are refused before any request.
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
    EXPECT_EQ(result.error().text,
              "path must be a relative path without empty, \".\" or \"..\" segments");
  }
  EXPECT_TRUE(requests().empty());

  // Query and fragment characters stay inside the file name; a branch cannot add parameters.
  const auto result = execute_github_release(
      config_, kDevToken,
      envelope_of(ActionClass::kDocsWrite, R"({"path":"a?ref=x#y","content":"c"})", "b&ref=evil"));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  // The path and branch are percent-encoded in the URL, so ?, = and # in the name and & in the
  // branch stay literal. The file is stored and reported under its raw name.
  EXPECT_THAT(request_lines(),
              ElementsAre("GET /repos/acme/site/contents/a%3Fref%3Dx%23y?ref=b%26ref%3Devil",
                          "PUT /repos/acme/site/contents/a%3Fref%3Dx%23y"));
  EXPECT_EQ(fake_.file("acme/site", "b&ref=evil", "a?ref=x#y"), "c");
  EXPECT_EQ(result->value("path", ""), "a?ref=x#y");
}

// With the App, workflow files need workflows_write; when it is off, the credential is refused
// after the installation lookup alone. The dev token path does not examine the class, so the same
// write goes through with it in two requests, read and PUT.
TEST_F(ExecutionTest, WorkflowFilesNeedTheSettingWithTheAppButNotWithADevelopmentToken) {
  const auto envelope = envelope_of(ActionClass::kModifyGithubActions,
                                    R"({"path":".github/workflows/ci.yml","content":"on: push"})");
  const auto refused = execute_github_release(config_, kDevToken, envelope);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text,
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
  ASSERT_TRUE(with_dev.has_value()) << with_dev.error().text;
  EXPECT_EQ(with_dev->value("executor", ""), "quor-dev-vault");
  EXPECT_EQ(requests().size(), 2u);
}

// The head is the envelope branch, the base defaults to main, the title comes from payload.title,
// and the body names the attempt. The App token for this class carries only pull_requests write.
TEST_F(ExecutionTest, PullRequestsOpenFromTheEnvelopeBranch) {
  const auto result = execute_github_release(
      config_, kDevToken,
      envelope_of(ActionClass::kOpenPr, R"({"title":"Docs update"})", "feat/x"));
  ASSERT_TRUE(result.has_value()) << result.error().text;
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/installation",
                                           "POST /app/installations/77/access_tokens",
                                           "POST /repos/acme/site/pulls"));
  EXPECT_EQ(compact(fake_.issued_tokens().back().permissions), R"({"pull_requests":"write"})");
  EXPECT_EQ(requests().back().body,
            R"({"base":"main","body":"Exact-payload receipt attempt attempt-1",)"
            R"("head":"feat/x","title":"Docs update"})");
  // The number comes from the fake, so the expected result is built from it.
  const int64_t number = result->at("number").get<int64_t>();
  EXPECT_EQ(compact(*result),
            compact(Json{{"executor", "quor-github-app"},
                         {"html_url", url("/acme/site/pull/" + std::to_string(number))},
                         {"number", number},
                         {"op", "open_pr"}}));

  // Now with the dev token: the base comes from the payload, and a title that is not a string
  // falls back to the default text. The single request is the POST, since pull requests read
  // nothing first.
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

  // A 201 whose body is not an object still counts as opened, with html_url and number returned as
  // null.
  fake_.set_answer("POST", "/repos/acme/site/pulls", FakeAnswer::json(201, parse_json("[1]")));
  const auto odd =
      execute_github_release(config_, kDevToken, envelope_of(ActionClass::kOpenPr, "{}", "f"));
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(compact(*odd),
            R"({"executor":"quor-dev-vault","html_url":null,"number":null,"op":"open_pr"})");
}

// A write an earlier approval may have sent is looked for first. Only a write that names the
// attempt is its own: the gateway's commit of the path on the branch, or a pull request of the
// head and base whose body carries the gateway's text, open or closed. What GitHub holds of it
// is answered as written, with no second write; anything else is written as usual, and GitHub
// refuses a pull request while another open one has that head and base. find_github_release
// agrees with the look.
TEST_F(ExecutionTest, LookingFirstFindsOnlyAWriteThatNamesTheAttempt) {
  without_app();
  const std::string kContent = "held text";
  // Each factory returns a deferred setup step, so a case's world is built only when the loop
  // reaches it and cases run in table order.
  const auto put_file = [&](std::string branch, std::string content, std::string message) {
    return [=, this] { fake_.put_file("acme/site", branch, "docs/a.md", content, message); };
  };
  const auto add_pull = [&](std::string head, std::string state, std::string body) {
    return [=, this] { fake_.add_pull("acme/site", {0, head, "main", state, body}); };
  };
  const std::string kOwnCommit = "quor: release attempt-1";
  const std::string kOwnBody = "Exact-payload receipt attempt attempt-1";
  // kRefused means the look finds nothing of the attempt's own, so the POST goes out and the fake
  // answers 422 because another open pull request has that head and base.
  enum class Outcome { kFound, kWritten, kRefused };
  const struct {
    const char* name;
    ActionClass action_class;
    const char* branch;
    std::function<void()> before;  // the world as the first write and others left it
    Outcome outcome;
  } kCases[] = {
      {"its commit, the file changed since by someone else", ActionClass::kDocsWrite, "f1",
       [=, this] {
         put_file("f1", kContent, kOwnCommit)();
         put_file("f1", "their text", "")();
       },
       Outcome::kFound},
      {"the same content, put by someone else", ActionClass::kDocsWrite, "f2",
       put_file("f2", kContent, "Update docs/a.md"), Outcome::kWritten},
      {"the commit of an attempt whose id starts alike", ActionClass::kDocsWrite, "f3",
       put_file("f3", kContent, kOwnCommit + "2"), Outcome::kWritten},
      {"its commit on another branch", ActionClass::kDocsWrite, "f4",
       put_file("main", kContent, kOwnCommit), Outcome::kWritten},
      {"no file", ActionClass::kDocsWrite, "f5", [] {}, Outcome::kWritten},
      {"its open pull request", ActionClass::kOpenPr, "p1", add_pull("p1", "open", kOwnBody),
       Outcome::kFound},
      {"its closed pull request, a line added to its body", ActionClass::kOpenPr, "p2",
       add_pull("p2", "closed", kOwnBody + "\r\nReviewed by ana."), Outcome::kFound},
      {"a closed one of another attempt", ActionClass::kOpenPr, "p3",
       add_pull("p3", "closed", "Exact-payload receipt attempt attempt-0"), Outcome::kWritten},
      {"someone else's open one of that head and base", ActionClass::kOpenPr, "p4",
       add_pull("p4", "open", "Fixes the docs"), Outcome::kRefused},
      {"an open one of another head", ActionClass::kOpenPr, "p5", add_pull("p6", "open", kOwnBody),
       Outcome::kWritten},
      {"no pull request", ActionClass::kOpenPr, "p7", [] {}, Outcome::kWritten},
  };
  // Every case uses its own branch, so no earlier case's file or pull request is seen.
  // find_github_release runs first and must agree with what the look-first execute then does.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    c.before();
    fake_.clear_requests();
    const auto envelope = envelope_of(
        c.action_class, R"({"path":"docs/a.md","content":")" + kContent + R"("})", c.branch);
    const bool pull = c.action_class == ActionClass::kOpenPr;
    const auto found = find_github_release(config_, kDevToken, envelope);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(found->has_value(), c.outcome == Outcome::kFound);
    // Counts taken before the execute show whether it added a pull request or changed the file.
    const auto pulls_before = fake_.pulls("acme/site").size();
    const auto file_before = fake_.file("acme/site", c.branch, "docs/a.md");

    const auto result = execute_github_release(config_, kDevToken, envelope, Release::kLookFirst);
    size_t writes = 0;
    // Any PUT or POST counts as a write; a found write must send none, and any other outcome
    // exactly one.
    for (const auto& r : requests()) writes += r.method == "PUT" || r.method == "POST";
    EXPECT_EQ(writes, c.outcome == Outcome::kFound ? 0u : 1u);
    EXPECT_EQ(fake_.pulls("acme/site").size(),
              pulls_before + (pull && c.outcome == Outcome::kWritten ? 1 : 0));
    if (!pull) {
      EXPECT_EQ(fake_.file("acme/site", c.branch, "docs/a.md"),
                c.outcome == Outcome::kFound ? file_before : kContent);
    }
    if (c.outcome == Outcome::kRefused) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().text, url("/repos/acme/site/pulls") + ": status code 422");
      EXPECT_EQ(result.error().write, WriteSent::kRefused);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text;
    EXPECT_EQ(result->value("op", ""), pull ? "open_pr" : "put_contents");
    if (c.outcome == Outcome::kFound) {
      // The result of a found write has the shape of a written one.
      EXPECT_EQ(compact(*result), compact(**found));
      const std::string html_url = result->value("html_url", "");
      EXPECT_TRUE(html_url.starts_with(url(pull ? "/acme/site/pull/" : "/acme/site/blob/")))
          << html_url;
    }
  }
  // The looks name the head as GitHub's filter wants it, "owner:branch", and the path and
  // branch of the file.
  std::vector<std::string> looks;
  // Requests were cleared per case, so only the last case (p7) remains here. Its two pull
  // searches, the find's and the execute's, are identical: all states, head as owner:branch with
  // the colon encoded, 100 per page.
  for (const auto& r : requests()) {
    if (r.method == "GET" && !r.path.starts_with("/repos/acme/site/contents/")) {
      looks.push_back(r.path + "?" + r.query);
    }
  }
  EXPECT_THAT(looks,
              ElementsAre("/repos/acme/site/pulls?state=all&head=acme%3Ap7&base=main&per_page=100"
                          "&page=1",
                          "/repos/acme/site/pulls?state=all&head=acme%3Ap7&base=main&per_page=100"
                          "&page=1"));
  // The file look asks for the branch's commits touching the path, with "/" encoded in both.
  fake_.clear_requests();
  ASSERT_TRUE(
      find_github_release(config_, kDevToken,
                          envelope_of(ActionClass::kDocsWrite, R"({"path":"docs/a.md"})", "f/x"))
          .has_value());
  EXPECT_THAT(request_lines(),
              ElementsAre("GET /repos/acme/site/commits?sha=f%2Fx&path=docs%2Fa.md&per_page=100"
                          "&page=1"));
}

// However many pull requests of one head and base, or commits of one path, came after the
// attempt's own, the look reads on until it finds it: the write is not made a second time.
TEST_F(ExecutionTest, LookingFirstReadsPastTheFirstPage) {
  without_app();
  const struct {
    const char* name;
    ActionClass action_class;
    std::function<void(int)> add;  // the attempt's own write at 0, others after it
  } kCases[] = {
      {"a closed pull request", ActionClass::kOpenPr,
       [this](int i) {
         fake_.add_pull("acme/site", {0, "topic", "main", "closed",
                                      "Exact-payload receipt attempt attempt-" +
                                          (i == 0 ? std::string("1") : "x" + std::to_string(i))});
       }},
      {"a file's commit", ActionClass::kDocsWrite,
       [this](int i) {
         fake_.put_file("acme/site", "topic", "docs/a.md", "v" + std::to_string(i),
                        i == 0 ? "quor: release attempt-1" : "edit " + std::to_string(i));
       }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // 101 items put the attempt's own write beyond a single page of 100, so finding it requires
    // reading page 2.
    for (int i = 0; i <= 100; ++i) c.add(i);
    fake_.clear_requests();
    const auto envelope =
        envelope_of(c.action_class, R"({"path":"docs/a.md","content":"v0"})", "topic");
    const auto found = find_github_release(config_, kDevToken, envelope);
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_TRUE(found->has_value());
    const auto result = execute_github_release(config_, kDevToken, envelope, Release::kLookFirst);
    ASSERT_TRUE(result.has_value()) << result.error().text;
    size_t writes = 0;
    size_t second_pages = 0;
    for (const auto& r : requests()) {
      writes += r.method == "PUT" || r.method == "POST";
      second_pages += r.query.ends_with("&page=2");
    }
    EXPECT_EQ(writes, 0u);
    EXPECT_EQ(second_pages, 2u);  // the find's and the look's
  }
  // Nothing was added by either look: still 101 pull requests, and the file keeps the last edit,
  // not v0.
  EXPECT_EQ(fake_.pulls("acme/site").size(), 101u);
  EXPECT_EQ(fake_.file("acme/site", "topic", "docs/a.md"), "v100");
}

// A 502 on the search makes find and execute fail with the same text and kNo. A look that cannot
// tell is not treated as "nothing found", so no write is risked a second time.
TEST_F(ExecutionTest, LookingFirstFailsWithoutAWriteWhenGithubCannotTell) {
  without_app();
  const struct {
    ActionClass action_class;
    const char* method;
    const char* path;
  } kCases[] = {
      {ActionClass::kDocsWrite, "GET", "/repos/acme/site/commits"},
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
    EXPECT_EQ(result.error().text, found.error());
    EXPECT_EQ(result.error().write, WriteSent::kNo);
    EXPECT_EQ(requests().size(), 2u);  // the two looks, and no write
    fake_.clear_answers();
  }
}

// The branch is checked only after the credential, so the installation lookup and token request
// have already been sent when the error comes back.
TEST_F(ExecutionTest, PullRequestWithoutBranchFailsAfterTheCredential) {
  const auto result =
      execute_github_release(config_, kDevToken, envelope_of(ActionClass::kOpenPr, "{}"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text, "open_pr needs branch");
  EXPECT_THAT(request_lines(), ElementsAre("GET /repos/acme/site/installation",
                                           "POST /app/installations/77/access_tokens"));
}

// Credential refusals reach the caller as the error text, and with the App off nothing is sent.
// The hosted profile refuses the dev token, and with no token at all the vault-empty text is
// returned.
TEST_F(ExecutionTest, CredentialRefusalsArePassedOn) {
  without_app();
  config_.hosted_profile = true;
  EXPECT_EQ(execute_github_release(config_, kDevToken, envelope_of(ActionClass::kDocsWrite, "{}"))
                .error()
                .text,
            "Production GitHub execution requires a GitHub App installation token. Dev fallback "
            "tokens are disabled.");
  config_.hosted_profile = false;
  EXPECT_EQ(
      execute_github_release(config_, std::nullopt, envelope_of(ActionClass::kOpenPr, "{}", "f"))
          .error()
          .text,
      "GitHub vault empty. Install the GitHub App or connect a local/dev fallback token.");
  EXPECT_TRUE(requests().empty());
}

}  // namespace
}  // namespace quor::github
