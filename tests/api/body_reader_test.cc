#include "api/body_reader.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "api/request_records.h"
#include "records/envelope.h"

namespace quor::api {
namespace {

http::Request json_request(std::string body,
                           std::optional<std::string> content_type = "application/json") {
  http::Request request = http::Request::from_target("POST", "/");
  if (content_type) request.headers.add("Content-Type", *content_type);
  request.body = std::move(body);
  return request;
}

// The refusal, or 200 with an empty body when the record was read.
template <records::Record R>
http::Response outcome(const http::Request& request) {
  auto record = read_json_body<R>(request);
  if (!record) return std::move(record.error());
  return http::text_response(200, "");
}

TEST(JsonContentType, AcceptsJsonAndPlusJsonApplicationTypes) {
  for (const char* value : {"application/json", "application/json; charset=utf-8",
                            "Application/JSON", "application/json;charset=\"utf-8\"",
                            "application/vnd.api+json", "application/problem+JSON; q=1"}) {
    EXPECT_TRUE(is_json_content_type(value)) << value;
  }
  for (const char* value :
       {"", "text/plain", "text/json", "application/jsonx", "json", "application/", "/json",
        "application/+json", "application/x-www-form-urlencoded", "application/json; charset",
        "multipart/form-data+json", "application/js on"}) {
    EXPECT_FALSE(is_json_content_type(value)) << value;
  }
}

TEST(ReadJsonBody, RefusalsCarryStatusPrefixPathAndPosition) {
  using Read = std::function<http::Response(const http::Request&)>;
  const Read mode = outcome<ModeRequest>;
  const Read classes = outcome<ProtectClassesRequest>;
  const Read attempt = outcome<WriteAttemptRequest>;
  const Read review = outcome<ReviewRequest>;
  const Read connect = outcome<ConnectGithub>;
  const Read project = outcome<CreateProject>;
  const Read verify = outcome<VerifyProjectRequest>;
  const Read envelope = outcome<records::CanonicalActionEnvelope>;
  const std::string kParse = "Failed to parse the request body as JSON: ";
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  const struct {
    const char* name;
    Read read;
    http::Request request;
    int status;
    std::string text;
    bool prefix = false;  // compare only the start of the text
  } kCases[] = {
      {"text/plain whatever it holds", verify, json_request("{}", "text/plain"), 415,
       "Expected request with `Content-Type: application/json`"},
      {"no content type", verify, json_request("{}", std::nullopt), 415,
       "Expected request with `Content-Type: application/json`"},
      {"one byte over the limit", verify, json_request(std::string(kBodyLimit + 1, ' ')), 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"empty body", verify, json_request(""), 400,
       kParse + "EOF while parsing a value at line 1 column 0"},
      {"malformed", review, json_request("{\"reviewer_id\": }"), 400,
       kParse + "reviewer_id: expected value at line 1 column 17"},
      {"trailing characters", connect, json_request("{\"token\":\"a\"} x"), 400,
       kParse + "trailing characters at line 1 column 15"},
      {"array longer than the record", verify, json_request("[true, 1]"), 400,
       kParse + "trailing characters at line 1 column 8"},
      {"mode given as a number", mode,
       json_request(R"({"mode": 1, "operator_id": "ops", "project_id": "p1"})"), 400,
       kParse + "mode: expected value at line 1 column 10"},
      {"unknown mode", mode,
       json_request(R"({"mode": "Enforce", "operator_id": "ops", "project_id": "p1"})"), 422,
       kData + "mode: unknown variant `Enforce`, expected `observe` or `enforce` at line 1 "
               "column 18"},
      {"required string given null", review,
       json_request(R"({"reviewer_id": "r", "reason": null})"), 422,
       kData + "reason: invalid type: null, expected a string at line 1 column 35"},
      {"mistyped array element", classes,
       json_request(R"({"classes": ["deploy", 7], "operator_id": "o", "project_id": "p"})"), 422,
       kData + "classes[1]: invalid type: integer `7`, expected a string at line 1 column 24"},
      {"repeated field", connect, json_request(R"({"token": "a", "token": "b"})"), 422,
       kData + "duplicate field `token` at line 1 column 22"},
      {"missing field", review, json_request(R"({"reviewer_id": "r"})"), 422,
       kData + "missing field `reason` at line 1 column 20"},
      {"short array skips defaults only", attempt, json_request(R"(["claude_hook"])"), 422,
       kData + "invalid length 2, expected struct WriteAttemptRequest with 4 elements at line 1 "
               "column 15"},
      {"short array of a required field", project, json_request(R"(["workspace"])"), 422,
       kData + "invalid length 1, expected struct CreateProject with 4 elements at line 1 "
               "column 13"},
      {"neither object nor array", review, json_request("\"r\""), 422,
       kData + "invalid type: string \"r\", expected struct ReviewRequest at line 1 column 3"},
      {"unknown action class in an envelope", envelope,
       json_request(R"({"envelope_version": "1", "attempt_id": "a", "agent_id": "x",)"
                    R"( "tool_id": "t", "action_class": "launch"})"),
       422, kData + "action_class: unknown variant `launch`, expected one of `read_files`, ", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const http::Response response = c.read(c.request);
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.headers.get("content-type"), http::kTextContentType);
    if (c.prefix) {
      EXPECT_TRUE(response.body.starts_with(c.text)) << response.body;
    } else {
      EXPECT_EQ(response.body, c.text);
    }
  }
}

TEST(ReadJsonBody, NestingLimitCountsTheBodyAsTheFirstLevel) {
  const auto body = [](int payload_depth) {
    return "{\"operation\": \"x\", \"payload\": " + std::string(payload_depth, '[') +
           std::string(payload_depth, ']') + "}";
  };
  EXPECT_TRUE(read_json_body<WriteAttemptRequest>(json_request(body(126))).has_value());
  auto deep = read_json_body<WriteAttemptRequest>(json_request(body(127)));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().status, 400);
  EXPECT_EQ(deep.error().body.rfind("Failed to parse the request body as JSON: payload", 0), 0u)
      << deep.error().body;
  EXPECT_NE(deep.error().body.find("recursion limit exceeded"), std::string::npos);
}

TEST(ReadJsonBody, DefaultsOptionalsAndIgnoredKeys) {
  auto empty = read_json_body<WriteAttemptRequest>(json_request("{}"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->origin, "");
  EXPECT_EQ(empty->actor_id, "unknown-agent");
  EXPECT_FALSE(empty->operation.has_value());
  EXPECT_FALSE(empty->payload.has_value());

  auto null_payload = read_json_body<WriteAttemptRequest>(
      json_request(R"({"operation": "write", "payload": null})"));
  ASSERT_TRUE(null_payload.has_value());
  EXPECT_EQ(null_payload->operation, "write");
  EXPECT_FALSE(null_payload->payload.has_value());
  auto null_operation = read_json_body<WriteAttemptRequest>(json_request(R"({"operation": null})"));
  ASSERT_TRUE(null_operation.has_value());
  EXPECT_FALSE(null_operation->operation.has_value());

  auto mode = read_json_body<ModeRequest>(json_request(
      R"({"mode": "enforce", "operator_id": "ops", "project_id": "p1", "note": {"x": [1]}})"));
  ASSERT_TRUE(mode.has_value());
  EXPECT_EQ(mode->mode, records::GatewayMode::kEnforce);
  auto variant_form =
      read_json_body<ModeRequest>(json_request(R"([{"observe": null}, "ops", "p1"]   )"
                                               "\n"));
  ASSERT_TRUE(variant_form.has_value());
  EXPECT_EQ(variant_form->mode, records::GatewayMode::kObserve);

  auto project = read_json_body<CreateProject>(json_request(R"({"kind": "workspace"})"));
  ASSERT_TRUE(project.has_value());
  EXPECT_FALSE(project->name.has_value());
  EXPECT_FALSE(project->repo.has_value());
  EXPECT_TRUE(project->agents.empty());

  for (const char* body : {"{}", "[]"}) {
    auto verify = read_json_body<VerifyProjectRequest>(json_request(body));
    ASSERT_TRUE(verify.has_value()) << body;
    EXPECT_FALSE(verify->enforcement_canary);
  }

  // Exactly at the limit is read.
  std::string padded = "{}" + std::string(kBodyLimit - 2, ' ');
  EXPECT_TRUE(read_json_body<VerifyProjectRequest>(json_request(padded)).has_value());
}

}  // namespace
}  // namespace quor::api
