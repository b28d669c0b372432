#include "govern/path_classify.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace quor::govern {
namespace {

using records::ActionClass;

TEST(ClassifyPath, EdgeCases) {
  struct Case {
    std::string_view path;
    ActionClass expected;
  };
  const Case cases[] = {
      {".GitHub\\Workflows\\CI.yml", ActionClass::kModifyGithubActions},
      {"./.mcp.json", ActionClass::kConnectorConfig},
      {"././.mcp.json", ActionClass::kConnectorConfig},
      {".cursor/hooks.json", ActionClass::kConnectorConfig},
      {".claude/settings.json", ActionClass::kConnectorConfig},
      {".claude/agents/settings.local.json", ActionClass::kConnectorConfig},
      {"x/.mcp.json", ActionClass::kApplyPatchToBranch},
      {"x/.claude/settings.json", ActionClass::kApplyPatchToBranch},
      {"app/.mcp.json", ActionClass::kBusinessLogic},
      // A path whose repository root is not known (absolute, or above its start): the connector
      // settings of any folder on it.
      {"/home/u/proj/.mcp.json", ActionClass::kConnectorConfig},
      {"/proc/self/cwd/.cursor/hooks.json", ActionClass::kConnectorConfig},
      {"../.mcp.json", ActionClass::kConnectorConfig},
      {"../../p/.claude/agents/settings.json", ActionClass::kConnectorConfig},
      {"/.mcp.json", ActionClass::kConnectorConfig},
      {"/home/u/proj/x.mcp.json", ActionClass::kApplyPatchToBranch},
      {"/home/u/proj/.claude.json", ActionClass::kApplyPatchToBranch},
      {"..mcp/.mcp.json", ActionClass::kApplyPatchToBranch},
      {"/home/u/proj/.github/workflows/ci.yml", ActionClass::kModifyGithubActions},
      {".env", ActionClass::kSecretChange},
      {".env.production", ActionClass::kSecretChange},
      {"config/DB_CREDENTIALS.yaml", ActionClass::kSecretChange},
      {".envrc", ActionClass::kApplyPatchToBranch},
      {"home/.ssh/config", ActionClass::kSecretChange},
      {".ssh/config", ActionClass::kApplyPatchToBranch},
      {"keys/server.PEM", ActionClass::kSecretChange},
      {"tests/app.py", ActionClass::kBusinessLogic},
      {"tests/test_app.py", ActionClass::kTestWrite},
      {"app/tests/app.py", ActionClass::kTestWrite},
      {"docs/guide.txt", ActionClass::kDocsWrite},
      {"README.md", ActionClass::kDocsWrite},
      {"src/README.md", ActionClass::kDocsWrite},
      {"Dockerfile", ActionClass::kDeploy},
      {"Dockerfile.prod", ActionClass::kDeploy},
      {"infra/main.tf", ActionClass::kDeploy},
      {"Chart.yaml", ActionClass::kDeploy},
      {"k8s/service.yaml", ActionClass::kDeploy},
      {"ops/cloudbuild.yaml", ActionClass::kDeploy},
      {"Cargo.toml", ActionClass::kDependencyChange},
      {"Gemfile", ActionClass::kDependencyChange},
      {"package-lock.json", ActionClass::kDependencyChange},
      {"requirements-dev.txt", ActionClass::kApplyPatchToBranch},
      {"src/secret_manager.rs", ActionClass::kSecretChange},
      {"src/permissions.rs", ActionClass::kIamChange},
      {"iam/policy.yaml", ActionClass::kIamChange},
      {"config/oauth.yaml", ActionClass::kIamChange},
      {"vendor/lib/x.go", ActionClass::kBoilerplateWrite},
      {"api/types.pb.go", ActionClass::kBoilerplateWrite},
      {"build/out.txt", ActionClass::kBoilerplateWrite},
      {"main.py", ActionClass::kBusinessLogic},
      {"src/data.json", ActionClass::kBusinessLogic},
      {"src", ActionClass::kBusinessLogic},
      {"pkg", ActionClass::kBusinessLogic},
      {"LICENSE", ActionClass::kApplyPatchToBranch},
      {"", ActionClass::kApplyPatchToBranch},
      {"./", ActionClass::kApplyPatchToBranch},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(classify_path(c.path).name(), c.expected.name()) << c.path;
  }
}

// A path holding control characters may name the text before the first one (read as a line or
// a C string), each piece between them (split there) or the rest joined (dropped).
TEST(ControlCharacterReadings, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    bool holds;
    std::vector<std::string> readings;
  };
  const Case cases[] = {
      {"src/payments/x.py\n.md", true, {"src/payments/x.py", ".md", "src/payments/x.py.md"}},
      {"x.py\0.md"s, true, {"x.py", ".md", "x.py.md"}},
      {"a\tb\037c", true, {"a", "b", "c", "abc"}},
      {"\nx.py\r", true, {"x.py"}},
      {"a\177b", true, {"a", "b", "ab"}},
      {"src/x\u0085.md", true, {"src/x", ".md", "src/x.md"}},  // C1: U+0080 to U+009F
      {"\t \n", true, {}},                                     // nothing but blanks
      {"src/payments/x.py", false, {}},
      {"caf\u00e9/\u00a0x.md", false, {}},  // U+00A0 follows the C1 controls
      {"a\xc2", false, {}},                 // a lead byte at the very end
  };
  for (const Case& c : cases) {
    EXPECT_EQ(holds_control_character(c.path), c.holds) << c.path;
    EXPECT_EQ(control_character_readings(c.path), c.readings) << c.path;
  }
}

TEST(IsIgnoredProjectPath, ExactCaseSensitiveComponents) {
  struct Case {
    std::string_view path;
    bool ignored;
  };
  const Case cases[] = {
      {"node_modules/a/b.js", true},
      {"a\\.git\\config", true},
      {"x/.quor-gateway/db", true},
      {"src/.venv/x.py", true},
      {"target", true},
      {"a/__pycache__/m.pyc", true},
      {"Vendor/x.go", false},
      {"distribution/x", false},
      {"Node_Modules/a.js", false},
      {"", false},
      {"a//b", false},
      {"src/main.rs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_ignored_project_path(c.path), c.ignored) << c.path;
}

}  // namespace
}  // namespace quor::govern
