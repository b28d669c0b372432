#include <gtest/gtest.h>

#include <string>

#include "api/api_testing.h"
#include "api/health.h"
#include "api/reviews.h"
#include "canonical/json_writer.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

constexpr const char* kEmptyExport =
    R"({"decisions":[],"lanes":[],"mode_by_project":{},"pending":[],)"
    R"("protected_action_classes_by_project":{},"receipts":[],)"
    R"("schema":"zolt.evidence_export.v1","transitions":[]})";

using Evidence = ApiTest;

TEST_F(Evidence, EmptyStore) {
  const http::Response response = export_evidence(services());
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, kEmptyExport);
}

TEST_F(Evidence, ProjectsMapModesAndProtectedClasses) {
  for (const char* id : {"p-b", "p-a"}) {
    auto project = store::testing::sample_project(id);
    ASSERT_TRUE(rt()->put_project(project).has_value());
  }
  ASSERT_TRUE(rt()->set_mode("p-b", GatewayMode::kEnforce, "ops").has_value());
  ASSERT_TRUE(rt()->set_protected_classes("p-b", {"iam_change", "deploy"}).has_value());
  // Attempts of a project key that names no stored project stay out of the maps.
  ASSERT_TRUE(rt()->set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  const Json document = parse_json(export_evidence(services()).body);
  EXPECT_EQ(canonical::to_compact_json(document.at("mode_by_project")),
            R"({"p-a":"observe","p-b":"enforce"})");
  EXPECT_EQ(canonical::to_compact_json(document.at("protected_action_classes_by_project")),
            R"({"p-a":[],"p-b":["deploy","iam_change"]})");
}

TEST_F(Evidence, HeldWritesShowTheirChainButNeverTheirPayload) {
  auto envelope = make_envelope("a-1", ActionClass::kDocsWrite,
                                path_payload("docs/guide.md", "payload-marker-text"));
  ASSERT_TRUE(rt()->set_mode("acme/app", GatewayMode::kEnforce, "ops").has_value());
  const auto decision = evaluate(std::move(envelope));

  const http::Response held = export_evidence(services());
  EXPECT_EQ(held.body.find("payload-marker-text"), std::string::npos);
  EXPECT_EQ(held.body, canonical::to_compact_json(parse_json(held.body)));  // sorted everywhere
  const Json document = parse_json(held.body);
  ASSERT_EQ(document.at("pending").size(), 1u);
  const Json& item = document.at("pending")[0];
  EXPECT_EQ(canonical::to_compact_json(item),
            canonical::to_compact_json(Json{{"attempt_id", "a-1"},
                                            {"binds_execution", true},
                                            {"receipt", decision.receipt.to_value()},
                                            {"release_mode", "quor_release"},
                                            {"review_url", *decision.review_url}}));
  EXPECT_EQ(document.at("decisions").size(), 1u);
  EXPECT_EQ(document.at("lanes").size(), 1u);

  ASSERT_EQ(reject_review(services(), "a-1", ReviewRequest{"rev", "no"}).status, 200);
  const Json after = parse_json(export_evidence(services()).body);
  EXPECT_TRUE(after.at("pending").empty());
  ASSERT_EQ(after.at("receipts").size(), 2u);  // the evaluation and the rejection
  for (const auto& chain : after.at("receipts")) {
    EXPECT_EQ(chain.at("attempt").at("attempt_id"), "a-1");
  }
}

}  // namespace
}  // namespace quor::api
