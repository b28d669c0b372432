// The files a Cursor or Claude hook names, decided and marked by their names in the watched
// folder: links followed, hard links counted, paths outside the folder left as they are.
#include "service/hook_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "canonical/json.h"
#include "govern/policy.h"
#include "runtime/runtime_testing.h"
#include "service/attempts.h"
#include "service/service_testing.h"
#include "store/store_testing.h"
#include "support/git_repo.h"

namespace quor::service {
namespace {

using canonical::Json;
using records::ActionClass;
using testing::compact;
using testing::parse_json;

class HookFilesTest : public ::testing::Test {
 protected:
  HookFilesTest() : db_(store::testing::BackendKind::kSqlite) {
    repo_.write(".github/workflows/ci.yml", "on: push\n");
    repo_.write("src/a.rs", "fn a() {}\n");
    repo_.make_dir("docs");
    repo_.link("docs/wf", "../.github/workflows");
    repo_.commit_all();
    EXPECT_EQ(
        ::link(repo_.at(".github/workflows/ci.yml").c_str(), repo_.at("docs/notes.md").c_str()), 0);
    auto store = db_.open();
    EXPECT_TRUE(store.has_value()) << store.error();
    services_ = std::make_unique<Services>(
        runtime::SharedRuntime(runtime::Runtime(govern::default_policy(),
                                                runtime::RuntimeConfig::default_config(),
                                                std::move(store).value())),
        ServiceConfig{}, repo_.path());
  }

  test_support::GitRepo repo_;
  store::testing::TestDatabase db_;
  std::unique_ptr<Services> services_;
};

TEST_F(HookFilesTest, AreDecidedStoredAndMarkedByTheirNamesInTheFolder) {
  const std::string abs = repo_.path();
  const struct {
    const char* name;
    const char* origin;
    const char* operation;
    std::string arguments;
    std::string stored;  // the envelope's payload
    ActionClass action_class;
    std::vector<std::string> marks;
  } kCases[] = {
      {"absolute path through a folder link",
       "claude_hook",
       "Edit",
       R"({"file_path":")" + abs + R"(/docs/wf/ci.yml"})",
       R"({"file_path":")" + abs + R"(/.github/workflows/ci.yml"})",
       ActionClass::kModifyGithubActions,
       {"hook_write:.github/workflows/ci.yml"}},
      {"a list of relative paths",
       "cursor_hook",
       "Write",
       R"({"paths":["docs/wf/ci.yml","./src/a.rs"]})",
       R"({"paths":[".github/workflows/ci.yml","./src/a.rs"]})",
       ActionClass::kModifyGithubActions,
       {"hook_write:.github/workflows/ci.yml", "hook_write:src/a.rs"}},
      {"a hard link keeps the workflow's class",
       "claude_hook",
       "Edit",
       R"({"file_path":"docs/notes.md"})",
       R"({"file_path":"docs/notes.md"})",
       ActionClass::kModifyGithubActions,
       {"hook_write:docs/notes.md"}},
      {"a read marks nothing: a change right after it by other means stays on record",
       "claude_hook",
       "Read",
       R"({"file_path":"docs/wf/ci.yml"})",
       R"({"file_path":".github/workflows/ci.yml"})",
       ActionClass::kReadFiles,
       {}},
      {"outside the folder: as written, no mark",
       "claude_hook",
       "Write",
       R"({"file_path":"../elsewhere/docs/a.md"})",
       R"({"file_path":"../elsewhere/docs/a.md"})",
       ActionClass::kDocsWrite,
       {}},
      {"the connector's calls name no local files",
       "mcp",
       "Write",
       R"({"file_path":"docs/wf/ci.yml"})",
       R"({"file_path":"docs/wf/ci.yml"})",
       ActionClass::kDocsWrite,
       {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    db_.raw_execute("DELETE FROM meta WHERE k LIKE 'hook_write:%'");
    Json payload = parse_json(c.arguments);
    if (std::string_view(c.origin) != "mcp") payload = Json::object({{"arguments", payload}});
    auto outcome = submit_tool_call(*services_, {c.origin, "agent", c.operation, payload});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto* decided = std::get_if<ToolCallDecision>(&*outcome);
    ASSERT_NE(decided, nullptr);
    EXPECT_EQ(decided->action_class, c.action_class);
    auto envelope = services_->runtime.lock()->envelope(decided->decision.attempt_id);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(compact(envelope->payload), compact(parse_json(c.stored)));
    EXPECT_EQ(db_.raw_query("SELECT k FROM meta WHERE k LIKE 'hook_write:%' ORDER BY k"), c.marks);
  }
}

}  // namespace
}  // namespace quor::service
