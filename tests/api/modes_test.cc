/*
 * Tests the mode and protected-class routes. It covers get_mode's query parsing, and the gate that
 * keeps enforce locked until a project has 50 observed changes. It also covers refusals of blank
 * fields, how an unreadable stored mode row is reported until POST overwrites it, and how
 * protected classes are cleaned and stored without touching the mode.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/api_testing.h"
#include "api/attempts.h"
#include "api/governance.h"
#include "runtime/fault_testing.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

class Modes : public ApiTest {
 protected:
  // `count` signed chains that belong to `project`.
  void observe_changes(const std::string& project, int count) {
    for (int i = 0; i < count; ++i) {
      Json payload = Json::object();
      payload["project_id"] = project;
      evaluate(make_envelope(project + "-" + std::to_string(i), ActionClass::kReadFiles, payload));
    }
  }
  http::Response post(records::GatewayMode mode, std::string operator_id, std::string project) {
    return set_mode(services(), ModeRequest{mode, std::move(operator_id), std::move(project)});
  }
};

// project wins over project_id, and of repeated project keys the last one wins. "+" and %20 decode
// to spaces that are kept, so " a " is its own room. A present but blank project is refused rather
// than falling back to project_id. A room with no row answers observe.
TEST_F(Modes, GetReadsProjectBeforeProjectId) {
  ASSERT_TRUE(rt()->set_mode("a", GatewayMode::kEnforce, "ops").has_value());
  ASSERT_TRUE(rt()->set_mode(" a ", GatewayMode::kEnforce, "ops").has_value());
  const struct {
    const char* query;
    int status;
    const char* body;
  } kCases[] = {
      {"project=a&project_id=b", 200, R"({"mode":"enforce","project_id":"a"})"},
      {"project_id=b", 200, R"({"mode":"observe","project_id":"b"})"},
      {"project=b&project=a", 200, R"({"mode":"enforce","project_id":"a"})"},
      {"project=+a%20", 200, R"({"mode":"enforce","project_id":" a "})"},
      {"project=&project_id=b", 400, R"({"error":"project is required"})"},
      {"project=%20", 400, R"({"error":"project is required"})"},
      {"", 400, R"({"error":"project is required"})"},
      {"other=a", 400, R"({"error":"project is required"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.query);
    const http::Response response = get_mode(services(), c.query);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST_F(Modes, ProtectGateOpensAtFiftyObservedChanges) {
  // At 49 changes enforce is refused with 403, naming the count and the threshold, and the mode
  // stays observe. One more change reaches 50 and opens the gate.
  observe_changes("p1", 49);
  const http::Response refused = post(GatewayMode::kEnforce, "ops", "p1");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body,
            R"({"error":"Protect unlocks after 50 observed changes (this room has 49). )"
            R"(Need it sooner? Email support@zoltware.dev.","observed":49,"threshold":50})");
  EXPECT_EQ(parse_json(get_mode(services(), "project=p1").body).at("mode"), "observe");

  Json payload = Json::object();
  payload["project_id"] = "p1";
  evaluate(make_envelope("p1-last", ActionClass::kReadFiles, payload));
  const http::Response set = post(GatewayMode::kEnforce, " ops ", "p1");
  EXPECT_EQ(set.status, 200);
  // The answer echoes operator_id as sent, spaces included, while the stored operator is trimmed.
  EXPECT_EQ(set.body, R"({"mode":"enforce","operator_id":" ops ","project_id":"p1"})");
  EXPECT_EQ(rt()->mode_operator("p1"), "ops");
  EXPECT_EQ(parse_json(get_mode(services(), "project=p1").body).at("mode"), "enforce");
}

// The configured support address replaces the default in the gate's text. A fresh room counts 0
// changes.
TEST_F(Modes, GateTextNamesTheConfiguredSupportAddress) {
  service::ServiceConfig settings;
  settings.support_email = "help@example.test";
  reconfigure(settings);
  const http::Response refused = post(GatewayMode::kEnforce, "ops", "fresh");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parse_json(refused.body).at("error"),
            "Protect unlocks after 50 observed changes (this room has 0). Need it sooner? Email "
            "help@example.test.");
}

// Observe is never gated, but a blank operator is still refused. For enforce the gate is checked
// before the operator, so a blank operator in a fresh room gets 403. A project of only whitespace
// is refused.
TEST_F(Modes, ObserveIsNeverGatedAndBlanksAreRefused) {
  EXPECT_EQ(post(GatewayMode::kObserve, "ops", "fresh").status, 200);
  EXPECT_EQ(post(GatewayMode::kObserve, " ", "fresh").body,
            R"({"error":"operator_id is required to change mode"})");
  // With enforcement asked the gate answers first.
  EXPECT_EQ(post(GatewayMode::kEnforce, " ", "fresh").status, 403);
  EXPECT_EQ(post(GatewayMode::kObserve, "ops", " \n").body,
            R"({"error":"project_id is required"})");
}

// A mode row that a hand edit or damage left neither "enforce" nor "observe" refuses the room's
// decisions and is named wherever it is read, until POST /api/mode writes it again; protecting
// classes leaves it as it is. A room without a row observes.
TEST_F(Modes, AnUnreadableRowIsNamedUntilPostRepairsIt) {
  // A Write attempt on docs/a.md tagged with project, used to see whether the room's mode lets its
  // decisions through.
  const auto write = [&](const std::string& project) {
    WriteAttemptRequest request;
    request.origin = "claude_hook";
    request.operation = "Write";
    request.payload = Json::object(
        {{"arguments", Json::object({{"file_path", "docs/a.md"}})}, {"project_id", project}});
    return submit_write_attempt(services(), std::move(request));
  };
  // Wrong case, a trailing space and another word are all unreadable, so the stored text must
  // match exactly. Writes and reads then answer one error naming the row, until POST replaces it.
  for (const char* stored : {"Enforce", "enforce ", "protected"}) {
    SCOPED_TRACE(stored);
    const std::string project = std::string("room-") + stored;
    ASSERT_TRUE(rt()->store().set_meta("mode:" + project, stored).has_value());
    const std::string named = R"({"error":"unreadable row mode:)" + project +
                              R"x( in `meta`: not a mode (enforce or observe)"})x";
    EXPECT_EQ(write(project).body, named);
    const http::Response read = get_mode(services(), "project=" + project);
    EXPECT_EQ(read.status, 400);
    EXPECT_EQ(read.body, named);
    // Setting protected classes succeeds and leaves the damaged mode row as it was.
    ASSERT_EQ(
        set_protected_classes(services(), ProtectClassesRequest{{"deploy"}, "ops", project}).status,
        200);
    EXPECT_EQ(meta("mode:" + project), stored);

    EXPECT_EQ(post(GatewayMode::kObserve, "ops", project).status, 200);
    EXPECT_EQ(get_mode(services(), "project=" + project).body,
              R"({"mode":"observe","project_id":")" + project + "\"}");
    EXPECT_EQ(parse_json(write(project).body).at("disposition"), "observed");
  }
  // A room with no mode row observes instead of being refused.
  EXPECT_EQ(parse_json(write("no-row").body).at("disposition"), "observed");
  EXPECT_EQ(get_mode(services(), "project=no-row").body,
            R"({"mode":"observe","project_id":"no-row"})");
}

class ProtectedClasses : public ApiTest {
 protected:
  http::Response post(std::vector<std::string> classes, std::string operator_id,
                      std::string project) {
    return set_protected_classes(
        services(),
        ProtectClassesRequest{std::move(classes), std::move(operator_id), std::move(project)});
  }
};

// Entries are trimmed, empty ones are dropped, duplicates are collapsed, and names the runtime
// does not know are kept. The operator is stored and answered trimmed, while the mode stays
// enforce. An empty list clears the set.
TEST_F(ProtectedClasses, StoresTheCleanedSetAndRecordsTheOperator) {
  ASSERT_TRUE(rt()->set_mode("p1", GatewayMode::kEnforce, "first").has_value());
  const http::Response response =
      post({" deploy", "deploy", "", "iam_change ", "not_a_class"}, " ops ", "p1");
  ASSERT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"operator_id":"ops","project_id":"p1",)"
                           R"("protected_action_classes":["deploy","iam_change","not_a_class"]})");
  EXPECT_EQ(rt()->mode("p1"), GatewayMode::kEnforce);
  EXPECT_EQ(rt()->mode_operator("p1"), "ops");

  EXPECT_EQ(post({}, "ops", "p1").body,
            R"({"operator_id":"ops","project_id":"p1","protected_action_classes":[]})");
  EXPECT_TRUE(rt()->protected_classes("p1").value().empty());
  EXPECT_EQ(rt()->mode("p1"), GatewayMode::kEnforce);
}

TEST_F(ProtectedClasses, RefusalsBeforeAndDuringTheWrite) {
  // The blank operator is reported before the blank project.
  EXPECT_EQ(post({"deploy"}, " ", " ").body, R"({"error":"operator_id is required"})");
  EXPECT_EQ(post({"deploy"}, "ops", "").body, R"({"error":"project_id is required"})");
  // Refuses writes to the protected-classes meta rows only. The route then answers 400 with the
  // store's refusal text, and no operator is recorded for the project.
  runtime::testing::refuse_writes(db(), "meta", "k", "protected_action_classes:%");
  const http::Response failed = post({"deploy"}, "ops", "p1");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"error":")" + std::string(runtime::testing::kRefusedText) + "\"}");
  EXPECT_FALSE(rt()->mode_operator("p1").has_value());
}

}  // namespace
}  // namespace quor::api
