#include "api/attempts.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "api/api_testing.h"
#include "canonical/json_writer.h"
#include "runtime/fault_testing.h"
#include "runtime/group_commit_testing.h"
#include "service/attempts.h"
#include "support/github_fake.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

class SubmitAttempt : public ApiTest {
 protected:
  http::Response submit(const std::string& attempt_id, ActionClass action_class,
                        std::string repo = "acme/app") {
    return submit_attempt(services(),
                          make_envelope(attempt_id, action_class, path_payload("docs/a.md"), repo));
  }

  // The stored decision in the answer's form.
  std::string stored_decision(const std::string& attempt_id) {
    auto stored = rt()->store().get_json(store::Table::kDecisions, attempt_id);
    EXPECT_TRUE(stored.has_value() && stored->has_value());
    if (!stored || !*stored) return {};
    auto decision = records::GatewayDecision::from_json(**stored);
    EXPECT_TRUE(decision.has_value());
    return decision ? canonical::to_compact_json(decision->to_value()) : std::string();
  }

  // `answer` refuses `attempt_id` as taken, and the stored attempt is still the first, of `kept`.
  void expect_taken(const http::Response& answer, const std::string& attempt_id, ActionClass kept) {
    EXPECT_EQ(answer.status, 400);
    EXPECT_EQ(answer.body, R"({"error":"attempt )" + attempt_id +
                               R"( already exists; leave attempt_id blank to get a new id"})");
    auto envelope = rt()->envelope(attempt_id);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(envelope->action_class, kept);
  }
};

TEST_F(SubmitAttempt, BlankIdsGetAFreshIdAndOthersStayAsSent) {
  const struct {
    const char* sent;
    bool fresh;
  } kCases[] = {{"", true}, {" \t\u3000", true}, {" a-1", false}, {"a-2 ", false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sent);
    const http::Response response = submit(c.sent, ActionClass::kReadFiles);
    ASSERT_EQ(response.status, 201) << response.body;
    const std::string id = parse_json(response.body).at("attempt_id").get<std::string>();
    if (c.fresh) {
      EXPECT_TRUE(id.starts_with("attempt-")) << id;
      EXPECT_EQ(id.size(), 8u + 36u);
    } else {
      EXPECT_EQ(id, c.sent);
    }
    EXPECT_TRUE(rt()->envelope(id).has_value());
  }
}

TEST_F(SubmitAttempt, AnswersTheWholeDecisionWithKeysSortedAtEveryLevel) {
  ASSERT_TRUE(rt()->set_mode("acme/enforced", GatewayMode::kEnforce, "ops").has_value());
  const http::Response observed = submit("a-observe", ActionClass::kDocsWrite);
  const http::Response enforced = submit("a-enforce", ActionClass::kDocsWrite, "acme/enforced");
  for (const auto* response : {&observed, &enforced}) {
    ASSERT_EQ(response->status, 201) << response->body;
    // Rewriting from the parsed value sorts every object: equal text means sorted already.
    EXPECT_EQ(response->body, canonical::to_compact_json(parse_json(response->body)));
  }
  EXPECT_TRUE(
      observed.body.starts_with(R"({"advisory":"REVIEW_REQUIRED","attempt_id":"a-observe")"))
      << observed.body;
  EXPECT_TRUE(enforced.body.starts_with(R"({"attempt_id":"a-enforce","autonomy_state":)"))
      << enforced.body;

  EXPECT_EQ(observed.body, stored_decision("a-observe"));
  EXPECT_EQ(enforced.body, stored_decision("a-enforce"));
}

TEST_F(SubmitAttempt, AnIdAlreadyStoredIsRefusedAndTheFirstAttemptKept) {
  ASSERT_EQ(submit("a-taken", ActionClass::kReadFiles).status, 201);
  const size_t receipts = records_of(rt()->list_receipts()).size();

  const http::Response again = submit_attempt(
      services(), make_envelope("a-taken", ActionClass::kDeploy, path_payload("deploy.yml")));
  expect_taken(again, "a-taken", ActionClass::kReadFiles);
  EXPECT_EQ(records_of(rt()->list_receipts()).size(), receipts);
}

// The id check and the evaluation are one piece of a group commit: two requests naming one id,
// queued into the same group, are decided once, in the order they were queued.
TEST_F(SubmitAttempt, OneIdQueuedTwiceIntoOneGroupIsDecidedOnce) {
  runtime::SharedRuntime& shared = services().runtime;
  ASSERT_TRUE(shared.start().has_value());
  // A first piece holds the committer, so that the requests queue up behind it.
  runtime::testing::GroupCommitHold hold(shared);
  const auto queue = [&](http::Response& answer, ActionClass action_class, size_t queued) {
    std::thread request([&answer, action_class, this] {
      answer = submit_attempt(services(),
                              make_envelope("a-twice", action_class, path_payload("docs/a.md")));
    });
    runtime::testing::wait_until_queued(shared, queued);
    return request;
  };
  http::Response first;
  http::Response second;
  std::thread first_request = queue(first, ActionClass::kReadFiles, 1);
  std::thread second_request = queue(second, ActionClass::kDeploy, 2);
  hold.release();
  first_request.join();
  second_request.join();
  shared.stop();

  EXPECT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.body, stored_decision("a-twice"));
  expect_taken(second, "a-twice", ActionClass::kReadFiles);
  EXPECT_EQ(records_of(rt()->list_decisions()).size(), 1u);
}

// "github-" ids belong to imported GitHub events: a stored one makes a sync skip its event.
TEST_F(SubmitAttempt, TheImportsIdsAreRefusedAndOthersAccepted) {
  const struct {
    const char* id;
    bool refused;
  } kCases[] = {
      {"github-q9", true},  {"github-", true},     {"github-q9/../x", true},
      {"GitHub-q9", false}, {" github-q9", false}, {"attempt-github-q9", false},
      {"github_q9", false}, {"githubq9", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.id);
    const http::Response response = submit(c.id, ActionClass::kReadFiles);
    if (c.refused) {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(response.body, canonical::to_compact_json(
                                   Json{{"error", std::string(service::kReservedAttemptId)}}));
      EXPECT_FALSE(rt()->envelope(c.id).has_value());
    } else {
      EXPECT_EQ(response.status, 201) << response.body;
      EXPECT_TRUE(rt()->envelope(c.id).has_value());
    }
  }
  EXPECT_EQ(records_of(rt()->list_decisions()).size(), 5u);
}

TEST_F(SubmitAttempt, StoreFailureAnswers400AndPublishesNoCheckRun) {
  github::testing::GithubFake fake;
  testing::install_repo(fake, "acme/app");
  reconfigure(testing::github_settings(fake));
  runtime::testing::refuse_writes(db(), "receipts", "attempt_id", "a-%");
  auto envelope = make_envelope("a-1", ActionClass::kReadFiles, path_payload("README.md"));
  envelope.head_sha = "0123456789abcdef0123456789abcdef01234567";
  const http::Response response = submit_attempt(services(), std::move(envelope));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, R"({"error":")" + std::string(runtime::testing::kRefusedText) + "\"}");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(SubmitAttempt, CheckRunOutcomeNeverChangesTheAnswer) {
  github::testing::GithubFake fake;
  testing::install_repo(fake, "acme/app");
  // Switched on without an App: the check run fails before any request.
  {
    reconfigure(testing::github_settings(fake, /*app=*/false));
    const http::Response response = submit("a-no-app", ActionClass::kReadFiles);
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.body, stored_decision("a-no-app"));
  }
  // Switched on with the App: the check run is posted, the answer is still the decision.
  reconfigure(testing::github_settings(fake));
  auto envelope = make_envelope("a-app", ActionClass::kReadFiles, path_payload("README.md"));
  envelope.head_sha = "0123456789abcdef0123456789abcdef01234567";
  const http::Response response = submit_attempt(services(), std::move(envelope));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, stored_decision("a-app"));
  bool posted = false;
  for (const auto& request : fake.requests()) {
    posted |= request.method == "POST" && request.path == "/repos/acme/app/check-runs";
  }
  EXPECT_TRUE(posted);
}

}  // namespace
}  // namespace quor::api
