/*
 * Checks lane authorization with the runtime's promotion threshold lowered to 2. It covers
 * refusals for an unknown lane, for a class that can never be authorized and for too few clean
 * approvals, then the answer for a lane that qualifies.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/api_testing.h"
#include "api/governance.h"
#include "api/reviews.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

class Lanes : public ApiTest {
 protected:
  // Opens the runtime with this config, so two clean approvals are enough to authorize a lane.
  void SetUp() override {
    auto config = runtime::RuntimeConfig::default_config();
    config.promotion_threshold = 2;
    open(config);
  }
  http::Response authorize(const std::string& skill, const std::string& action_class,
                           std::string authorizer = "lead") {
    return authorize_lane(services(),
                          AuthorizeRequest{skill, action_class, std::move(authorizer), "ok"});
  }
  // Holds a change under id, then approves it. The ASSERT inside this helper aborts only the
  // helper, not the calling test.
  void clean_approval(const std::string& id) {
    hold_observed(id);
    ASSERT_EQ(approve_review(services(), id, ReviewRequest{"rev", "fine"}).status, 200);
  }
};

// The refusals come in order: an unknown lane first, then a class such as deploy that is never
// authorized, then a count of 1 below the threshold of 2.
TEST_F(Lanes, RefusalsInTheRuntimesOrder) {
  EXPECT_EQ(authorize("repo:acme/none", "docs_write").body,
            R"({"error":"no lane repo:acme/none docs_write"})");
  evaluate(make_envelope("d-1", ActionClass::kDeploy, path_payload("deploy.yml"),
                         std::string("acme/observed")));
  EXPECT_EQ(
      authorize("repo:acme/observed", "deploy").body,
      R"({"error":"this class cannot be authorized for autonomous writes; keep Protect on"})");
  clean_approval("a-1");
  const http::Response short_one = authorize("repo:acme/observed", "docs_write");
  EXPECT_EQ(short_one.status, 400);
  EXPECT_EQ(short_one.body, R"({"error":"need 2 clean exact-payload approvals; have 1"})");
}

TEST_F(Lanes, AuthorisedLaneIsAnsweredWithSortedKeys) {
  clean_approval("a-1");
  clean_approval("a-2");
  // Authorizing again, on the lane already in bounded_autonomous, gives the same answer. An empty
  // authorizer is accepted, and promotion_eligible is false once promoted.
  for (int round = 0; round < 2; ++round) {  // a repeat runs the same rules on the promoted lane
    const http::Response response = authorize("repo:acme/observed", "docs_write", "");
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body,
              R"({"action_class":"docs_write","clean_approvals":2,"mismatches":0,)"
              R"("promotion_eligible":false,"rejects":0,"skill_id":"repo:acme/observed",)"
              R"("state":"bounded_autonomous"})");
  }
}

}  // namespace
}  // namespace quor::api
