/*
 * Checks the readiness and capture-health routes. readyz answers ready while the store responds.
 * capture_health parses a query, picks a recorded canary by project and canary id, and answers
 * with the project, the canary record and two health flags.
 */
#include "api/health.h"

#include <gtest/gtest.h>

#include <string>

#include "api/api_testing.h"
#include "canonical/json_writer.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

using Health = ApiTest;

TEST_F(Health, ReadyWhenTheStoreAnswers) {
  const http::Response response = readyz(services());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"status":"ready"})");
}

// With an empty query and no canary recorded, project and canary are null and both flags are
// false.
TEST_F(Health, CaptureHealthBeforeAnyCanary) {
  const http::Response response = capture_health(services(), "");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body,
            R"({"canary":null,"project_id":null,"route_healthy":false,"watcher_live":false})");
}

// Two canaries in different projects, with xyz recorded later. A project picks its own latest
// canary, and no project picks the latest of any project. The flags are true only when the asked
// id matches the record answered; a wrong id still returns that record, but unhealthy. Every case
// shows watcher_live equal to route_healthy.
TEST_F(Health, CaptureHealthMatchesProjectAndCanary) {
  ASSERT_TRUE(rt()->capture().record_canary("abc", "P", "acme/app", "agent", std::nullopt));
  ASSERT_TRUE(rt()->capture().record_canary("xyz", "Q", "acme/app", "agent", "s-1"));
  const struct {
    const char* query;
    const char* project;  // echoed, or nullptr
    const char* canary;   // the canary id of the record answered, or nullptr
    bool healthy;
  } kCases[] = {
      {"project_id=P&canary_id=abc", "P", "abc", true},
      {"project_id=P&canary_id=abd", "P", "abc", false},
      {"project_id=P", "P", "abc", true},
      {"canary_id=xyz", nullptr, "xyz", true},  // the latest of any project
      {"canary_id=abc", nullptr, "xyz", false},
      {"project_id=nobody&canary_id=abc", "nobody", nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const http::Response response = capture_health(services(), c.query);
    ASSERT_EQ(response.status, 200);
    const Json answer = parse_json(response.body);
    EXPECT_EQ(answer.at("project_id"), c.project ? Json(c.project) : Json());
    if (c.canary) {
      EXPECT_EQ(answer.at("canary").at("canary").at("canary_id"), c.canary);
      EXPECT_EQ(answer.at("canary").at("schema"), "zolt.capture_canary.v1");
    } else {
      EXPECT_EQ(answer.at("canary"), nullptr);
    }
    EXPECT_EQ(answer.at("route_healthy"), c.healthy);
    EXPECT_EQ(answer.at("watcher_live"), c.healthy);
    // The body must equal the canonical compact form of its own parse, so keys are sorted and
    // nothing extra is written.
    EXPECT_EQ(response.body, canonical::to_compact_json(answer));
  }
}

// A repeated key gets a 400 that names it, rather than either value being used.
TEST_F(Health, CaptureHealthRefusesARepeatedKey) {
  const http::Response response = capture_health(services(), "canary_id=a&canary_id=b");
  EXPECT_EQ(response.status, 400);
  EXPECT_NE(response.body.find("canary_id"), std::string::npos) << response.body;
}

}  // namespace
}  // namespace quor::api
