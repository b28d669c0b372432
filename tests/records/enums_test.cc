/*
 * Checks the enum wrapper types, each of which maps a dense index from 0 to kCount - 1 to a JSON
 * name; some also give a label or a debug name. Each type reads from a JsonReader either a quoted
 * name or a one-member object whose value is null. Failures carry exact messages and positions,
 * the reader's depth limit applies to the object form, and a tracked path names the variant.
 * gateway_modes_to_value turns a map from names to modes into a JSON object.
 */
#include "records/enums.h"

#include <gtest/gtest.h>

namespace quor::records {
namespace {

// track is passed to the reader as its path-tracking flag.
template <class E>
JsonResult<E> read_as(std::string_view text, bool track = false) {
  JsonReader reader(text, track);
  return E::from_json(reader);
}

template <class E>
void expect_round_trips(size_t count) {
  for (size_t i = 0; i < count; ++i) {
    // Building each value from its index shows that the indices are dense from zero.
    const E value(static_cast<typename E::Value>(i));
    std::string out;
    value.write_json(out);
    // Writing gives the quoted name, and reading it back must land on the same index.
    EXPECT_EQ(out, "\"" + std::string(value.name()) + "\"");
    auto back = read_as<E>(out);
    ASSERT_TRUE(back.has_value()) << out;
    EXPECT_EQ(*back, value);
    EXPECT_EQ(back->index(), i);
  }
}

TEST(Enums, EveryValueRoundTrips) {
  expect_round_trips<ActionClass>(ActionClass::kCount);
  expect_round_trips<AuthorityState>(AuthorityState::kCount);
  expect_round_trips<GatewayMode>(GatewayMode::kCount);
  expect_round_trips<DecisionStatus>(DecisionStatus::kCount);
  expect_round_trips<ReleaseMode>(ReleaseMode::kCount);
}

TEST(Enums, NamesLabelsAndDebugNames) {
  // 13 and 32 match the positions of deploy and shell_exec in the expected-variants list below,
  // which runs in index order with shell_exec last.
  EXPECT_EQ(ActionClass(ActionClass::kDeploy).index(), 13);
  EXPECT_EQ(ActionClass(ActionClass::kDeploy).name(), "deploy");
  EXPECT_EQ(ActionClass(ActionClass::kShellExec).index(), 32);
  EXPECT_EQ(ActionClass(ActionClass::kShellExec).name(), "shell_exec");
  EXPECT_EQ(ActionClass(ActionClass::kApplyPatchToBranch).label(), "File change");
  EXPECT_EQ(ActionClass(ActionClass::kShellExec).label(), "Shell command");
  EXPECT_EQ(ActionClass::from_name("manage_issue_or_pr")->index(), 16);
  // Name lookup is case sensitive.
  EXPECT_FALSE(ActionClass::from_name("Deploy"));
  EXPECT_EQ(AuthorityState(AuthorityState::kActWithApproval).debug_name(), "ActWithApproval");
  EXPECT_EQ(DecisionStatus(DecisionStatus::kReviewRequired).debug_name(), "ReviewRequired");
  EXPECT_EQ(DecisionStatus(DecisionStatus::kReviewRequired).to_value(), Json("REVIEW_REQUIRED"));
}

TEST(Enums, ReadingAcceptsStringAndUnitObjectForms) {
  EXPECT_EQ(*read_as<DecisionStatus>(R"({"ALLOW":null})"), DecisionStatus::kAllow);
  EXPECT_EQ(*read_as<DecisionStatus>(" {\n \"BLOCK\" :\tnull } "), DecisionStatus::kBlock);
  // Escapes inside the string are decoded before the name is matched.
  EXPECT_EQ(*read_as<ActionClass>(R"("read\u005ffiles")"), ActionClass::kReadFiles);
  EXPECT_EQ(*read_as<AuthorityState>(R"("observe")"), AuthorityState::kObserve);
  EXPECT_EQ(*read_as<GatewayMode>(R"("observe")"), GatewayMode::kObserve);
}

TEST(Enums, ReadingFailures) {
  const std::string all_classes =
      "unknown variant `Deploy`, expected one of `read_files`, `propose_patch`, `open_pr`, "
      "`docs_write`, `test_write`, `dependency_change`, `boilerplate_write`, `business_logic`, "
      "`iam_change`, `apply_patch_to_branch`, `merge_to_protected_branch`, "
      "`modify_github_actions`, `secret_change`, `deploy`, `submit_pr_review`, "
      "`merge_to_branch`, `manage_issue_or_pr`, `manage_release`, `fork_repo`, "
      "`manage_workflow_run`, `modify_branch_protection`, `trigger_workflow`, `manage_webhook`, "
      "`delete_or_transfer_repo`, `connector_config`, `computer_observe`, `computer_interact`, "
      "`computer_type`, `computer_commit`, `shell_remote_exec`, `shell_credential_access`, "
      "`shell_destructive`, `shell_exec` at line 1 column 8";
  // Column 8 is the closing quote of "Deploy", where the whole name has been read.
  EXPECT_EQ(read_as<ActionClass>(R"("Deploy")").error().to_string(), all_classes);

  // Only a string or an object can start a value: null, true, a number and an array all fail at
  // column 1, and an empty input fails at column 0. In the object form the single member's value
  // must be null, and a second member is refused.
  const struct {
    const char* input;
    const char* error;
  } kStatus[] = {
      {R"("allow")",
       "unknown variant `allow`, expected one of `ALLOW`, `REVIEW_REQUIRED`, `BLOCK` at line 1 "
       "column 7"},
      {R"("Allow")",
       "unknown variant `Allow`, expected one of `ALLOW`, `REVIEW_REQUIRED`, `BLOCK` at line 1 "
       "column 7"},
      {R"(" ALLOW")",
       "unknown variant ` ALLOW`, expected one of `ALLOW`, `REVIEW_REQUIRED`, `BLOCK` at line 1 "
       "column 8"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"null", "expected value at line 1 column 1"},
      {"true", "expected value at line 1 column 1"},
      {"0", "expected value at line 1 column 1"},
      {"[\"ALLOW\"]", "expected value at line 1 column 1"},
      {"{}", "expected value at line 1 column 2"},
      {"{1:null}", "key must be a string at line 1 column 2"},
      {R"({"NOPE":null})",
       "unknown variant `NOPE`, expected one of `ALLOW`, `REVIEW_REQUIRED`, `BLOCK` at line 1 "
       "column 7"},
      {R"({"ALLOW" null})", "expected `:` at line 1 column 10"},
      {R"({"ALLOW")", "EOF while parsing an object at line 1 column 8"},
      {R"({"ALLOW":null)", "EOF while parsing an object at line 1 column 13"},
      {R"({"ALLOW":nul,)", "expected ident at line 1 column 13"},
      {R"({"ALLOW":nu)", "EOF while parsing a value at line 1 column 11"},
      {R"({"ALLOW":0})", "invalid type: integer `0`, expected unit at line 1 column 10"},
      {R"({"ALLOW":"x"})", "invalid type: string \"x\", expected unit at line 1 column 12"},
      {R"({"ALLOW":})", "expected value at line 1 column 10"},
      {R"({"ALLOW":,})", "expected value at line 1 column 10"},
      {R"({"ALLOW":null,"BLOCK":null})", "expected value at line 1 column 13"},
      {R"("ALLOW)", "EOF while parsing a string at line 1 column 6"},
  };
  for (const auto& c : kStatus) {
    auto r = read_as<DecisionStatus>(c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    EXPECT_EQ(r.error().to_string(), c.error) << c.input;
  }

  // Two-variant types phrase the expectation as "expected X or Y" rather than as a list.
  EXPECT_EQ(read_as<GatewayMode>(R"("Observe")").error().message,
            "unknown variant `Observe`, expected `observe` or `enforce`");
  EXPECT_EQ(read_as<ReleaseMode>(R"("x")").error().message,
            "unknown variant `x`, expected `quor_release` or `agent_retry`");
  // Each type accepts only its own names: enforce is not an AuthorityState and supervised is not a
  // GatewayMode, though both types accept observe.
  EXPECT_FALSE(read_as<AuthorityState>(R"("enforce")").has_value());
  EXPECT_FALSE(read_as<GatewayMode>(R"("supervised")").has_value());

  // The reader is entered kMaxDepth times by hand, so the object form's own level is one too many.
  const std::string nested = std::string(JsonReader::kMaxDepth, '[') + R"({"ALLOW":null})";
  JsonReader deep(nested);
  for (int i = 0; i < JsonReader::kMaxDepth; ++i) {
    ASSERT_TRUE(deep.enter().has_value());
    deep.advance();
  }
  EXPECT_EQ(DecisionStatus::from_json(deep).error().message, "recursion limit exceeded");
}

TEST(Enums, ObjectFormMemberValueErrorsCarryTheVariantStep) {
  JsonReader reader(R"({"read_files":1})", /*track_path=*/true);
  ASSERT_FALSE(ActionClass::from_json(reader).has_value());
  // The error in the member value is located under the variant's key.
  EXPECT_EQ(path_text(reader.failed_path()), "read_files");
}

TEST(Enums, GatewayModesMap) {
  // An empty map gives an empty object, not null.
  EXPECT_EQ(gateway_modes_to_value({}), Json::object());
  std::map<std::string, GatewayMode> modes{{"b", GatewayMode::kEnforce},
                                           {"a", GatewayMode::kObserve}};
  const Json v = gateway_modes_to_value(modes);
  ASSERT_EQ(v.size(), 2u);
  // Keys keep the map's sorted order.
  EXPECT_EQ(v.begin().key(), "a");
  EXPECT_EQ(v["a"], "observe");
  EXPECT_EQ(v["b"], "enforce");
}

}  // namespace
}  // namespace quor::records
