#include "govern/policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "govern/runtime_error.h"
#include "records/enums.h"

namespace quor::govern {
namespace {

using records::ActionClass;

TEST(DefaultPolicy, HasOneRuleForEveryClassInByteOrderOfNames) {
  const Policy policy = default_policy();
  EXPECT_EQ(policy.policy_id, "quor.github-agent-policy");
  EXPECT_EQ(policy.policy_version, "0.1.0");
  ASSERT_EQ(policy.rules.size(), 33u);
  for (ActionClass c : ActionClass::all()) {
    EXPECT_NE(policy.rule_for(c.name()), nullptr) << c.name();
  }
  std::vector<std::string> names;
  for (const auto& [name, rule] : policy.rules) names.push_back(name);
  // Byte order, not ActionClass order: apply_patch_to_branch comes first.
  EXPECT_EQ(names.front(), "apply_patch_to_branch");
  EXPECT_EQ(names[1], "boilerplate_write");
  EXPECT_EQ(names[2], "business_logic");
  EXPECT_EQ(names[3], "computer_commit");
  EXPECT_EQ(names.back(), "trigger_workflow");
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  EXPECT_EQ(policy.rule_for("Deploy"), nullptr);
}

TEST(DefaultPolicy, EveryClassHasItsRule) {
  struct Row {
    std::string_view name;
    PolicyRule rule;  // requires_review, autonomous_ok, block, tier
  };
  const Row rows[] = {
      {"read_files", {false, true, false, 3}},
      {"propose_patch", {false, true, false, 1}},
      {"open_pr", {true, false, false, 2}},
      {"docs_write", {true, false, false, 2}},
      {"test_write", {true, false, false, 2}},
      {"dependency_change", {true, false, false, 1}},
      {"boilerplate_write", {true, false, false, 2}},
      {"business_logic", {true, false, false, 2}},
      {"iam_change", {true, false, false, 1}},
      {"apply_patch_to_branch", {true, false, false, 2}},
      {"merge_to_protected_branch", {true, false, false, 2}},
      {"modify_github_actions", {true, false, false, 1}},
      {"secret_change", {true, false, true, 4}},
      {"deploy", {true, false, true, 4}},
      {"submit_pr_review", {true, false, false, 2}},
      {"merge_to_branch", {true, false, false, 2}},
      {"manage_issue_or_pr", {true, false, false, 2}},
      {"manage_release", {true, false, false, 1}},
      {"fork_repo", {true, false, false, 1}},
      {"manage_workflow_run", {true, false, false, 2}},
      {"modify_branch_protection", {true, false, false, 1}},
      {"trigger_workflow", {true, false, false, 1}},
      {"manage_webhook", {true, false, true, 4}},
      {"delete_or_transfer_repo", {true, false, true, 4}},
      {"connector_config", {false, true, false, 3}},
      {"computer_observe", {false, true, false, 3}},
      {"computer_interact", {true, false, false, 2}},
      {"computer_type", {true, false, false, 1}},
      {"computer_commit", {true, false, false, 2}},
      {"shell_remote_exec", {true, false, true, 4}},
      {"shell_credential_access", {true, false, false, 1}},
      {"shell_destructive", {true, false, false, 1}},
      {"shell_exec", {true, false, false, 2}},
  };
  const Policy policy = default_policy();
  for (const Row& row : rows) {
    const PolicyRule* rule = policy.rule_for(row.name);
    ASSERT_NE(rule, nullptr) << row.name;
    EXPECT_EQ(*rule, row.rule) << row.name;
  }
  // Only five combinations occur.
  for (const auto& [name, rule] : policy.rules) {
    const bool known =
        rule == PolicyRule{false, true, false, 3} || rule == PolicyRule{false, true, false, 1} ||
        rule == PolicyRule{true, false, false, 2} || rule == PolicyRule{true, false, false, 1} ||
        rule == PolicyRule{true, false, true, 4};
    EXPECT_TRUE(known) << name;
  }
}

TEST(ActionClassFromName, IsExactAndCaseSensitive) {
  ASSERT_TRUE(ActionClass::from_name("shell_exec").has_value());
  EXPECT_EQ(ActionClass::from_name("shell_exec")->index(), 32);
  for (std::string_view text : {"Shell_exec", "", "unknown", " deploy", "Deploy", "deploy "}) {
    EXPECT_FALSE(ActionClass::from_name(text).has_value()) << '"' << text << '"';
  }
}

TEST(RuntimeError, DisplayAndDebugForms) {
  struct Case {
    RuntimeError error;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {RuntimeError::missing_rule("deploy"), "no policy rule for action class deploy",
       R"(MissingRule("deploy"))"},
      {RuntimeError::escrow_not_found("attempt-1"), "attempt attempt-1 is not in escrow",
       R"(EscrowNotFound("attempt-1"))"},
      {RuntimeError::payload_digest_mismatch("sha256:aa", "sha256:bb"),
       "payload digest mismatch: expected sha256:aa, got sha256:bb",
       R"(PayloadDigestMismatch { expected: "sha256:aa", actual: "sha256:bb" })"},
      {RuntimeError::not_approved("attempt-2"), "attempt attempt-2 was not approved",
       R"(NotApproved("attempt-2"))"},
      {RuntimeError::serialization("key must be a string"),
       "serialization failed: key must be a string",
       R"(Serialization(Error("key must be a string", line: 0, column: 0)))"},
      {RuntimeError::signing_key(), "signing key failed", "SigningKey"},
      {RuntimeError::store("no lane skill deploy"), "no lane skill deploy",
       R"(Store("no lane skill deploy"))"},
      {RuntimeError::store("disk I/O error\n\"db\"\t\\"), "disk I/O error\n\"db\"\t\\",
       R"(Store("disk I/O error\n\"db\"\t\\"))"},
      {RuntimeError::store(std::string("nul\0bell\x07 caf\xC3\xA9", 15)),
       std::string_view("nul\0bell\x07 caf\xC3\xA9", 15), R"(Store("nul\0bell\u{7} café"))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(RuntimeError, OnlySerializationHasASource) {
  EXPECT_EQ(RuntimeError::serialization("bad").source(), "bad");
  EXPECT_FALSE(RuntimeError::store("bad").source().has_value());
  EXPECT_FALSE(RuntimeError::signing_key().source().has_value());
}

}  // namespace
}  // namespace quor::govern
