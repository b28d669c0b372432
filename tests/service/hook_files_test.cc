// The files an agent's tool call names, decided, recorded and marked in one spelling each: a
// Cursor or Claude hook's paths by their names in the watched folder (links followed, hard links
// counted, paths outside the folder left as they are), other callers' paths by their text.
#include "service/hook_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "canonical/json.h"
#include "govern/envelope_builder.h"
#include "govern/policy.h"
#include "runtime/runtime_testing.h"
#include "service/attempts.h"
#include "service/service_testing.h"
#include "service/watch.h"
#include "store/store_testing.h"
#include "support/git_repo.h"
#include "util/process.h"

namespace quor::service {
namespace {

using canonical::Json;
using records::ActionClass;
using records::DecisionStatus;
using testing::compact;
using testing::parse_json;

constexpr const char* kRoom = "room-1";

// A door a file write comes in by: the caller, its tool, and the member of the tool's input that
// names the file.
struct Door {
  const char* door;
  const char* origin;
  const char* operation;
  const char* member;  // where the path goes
};
constexpr Door kClaudeEdit{"Claude Edit", "claude_hook", "Edit", "file_path"};
constexpr Door kClaudeWrite{"Claude Write", "claude_hook", "Write", "file_path"};
constexpr Door kCursorMcpWrite{"Cursor MCP write", "cursor_hook", "create_or_update_file", "path"};
// A room that observes and protects nothing: its calls run, and so mark their files.
constexpr const char* kOpenRoom = "room-open";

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
    watch(repo_.path());
    // The room observes but protects workflow changes: they are held.
    EXPECT_TRUE(services_->runtime.lock()
                    ->set_protected_classes(kRoom, {"modify_github_actions"})
                    .has_value());
  }

  // Services whose hooks' files lie in `folder` (empty: no folder watched, the current
  // directory's), on the same database.
  // `home`: the gateway's home folder (none when empty).
  void watch(const std::string& folder,
             runtime::RuntimeConfig config = runtime::RuntimeConfig::default_config(),
             const std::string& home = "") {
    services_.reset();
    auto store = db_.open();
    EXPECT_TRUE(store.has_value()) << store.error();
    ServiceConfig settings;
    settings.home_folder = home;
    services_ = std::make_unique<Services>(
        runtime::SharedRuntime(runtime::Runtime(govern::default_policy(), std::move(config),
                                                std::move(store).value())),
        std::move(settings), folder);
  }

  // `cwd`: the agent's working folder, as a hook reports it (none when empty).
  ToolCallDecision submit(const std::string& origin, const std::string& operation, Json arguments,
                          const std::string& room = kRoom, const std::string& cwd = "") {
    Json payload = std::move(arguments);
    payload["project_id"] = room;
    if (origin != "mcp") payload = Json::object({{"arguments", payload}, {"project_id", room}});
    if (!cwd.empty()) payload["cwd"] = cwd;
    auto outcome = submit_tool_call(*services_, {origin, "agent", operation, payload});
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
    const auto* decided = outcome ? std::get_if<ToolCallDecision>(&*outcome) : nullptr;
    EXPECT_NE(decided, nullptr);
    return decided ? *decided : ToolCallDecision{};
  }
  Json stored_payload(const ToolCallDecision& decided) {
    auto envelope = services_->runtime.lock()->envelope(decided.decision.attempt_id);
    EXPECT_TRUE(envelope.has_value());
    return envelope ? envelope->payload : Json();
  }
  std::vector<std::string> marks() {
    return db_.raw_query("SELECT k FROM meta WHERE k LIKE 'hook_write:%' ORDER BY k");
  }

  test_support::GitRepo repo_;
  store::testing::TestDatabase db_;
  std::unique_ptr<Services> services_;
};

// Every spelling of the workflow's path, through every door that names local files: held as the
// workflow and recorded as .github/workflows/ci.yml; where the call runs, marked as that.
TEST_F(HookFilesTest, EverySpellingOfAPathIsDecidedAsItsNormalForm) {
  const std::string abs = repo_.path();
  const std::string spellings[] = {
      ".github//workflows//ci.yml",
      ".github/./workflows/ci.yml",
      "./.github/workflows/ci.yml",
      "docs/../.github/workflows/ci.yml",
      ".github/workflows/ci.yml/",
      abs + "/.github/workflows/ci.yml",
      abs + "//.github/./workflows/ci.yml",
      "docs/wf/ci.yml",
      "docs//wf/./ci.yml",
  };
  const Door kDoors[] = {
      kClaudeEdit,
      kClaudeWrite,
      kCursorMcpWrite,
      {"a write attempt with paths", "cursor_hook", "apply_patch", "paths"},
  };
  for (const auto& door : kDoors) {
    for (const std::string& spelling : spellings) {
      SCOPED_TRACE(std::string(door.door) + ": " + spelling);
      db_.raw_execute("DELETE FROM meta WHERE k LIKE 'hook_write:%'");
      const bool list = std::string_view(door.member) == "paths";
      Json arguments = Json::object({{"content", "on: [push]\n"}});
      arguments[door.member] = list ? Json::array({spelling, "src/a.rs"}) : Json(spelling);
      const ToolCallDecision decided = submit(door.origin, door.operation, arguments);
      EXPECT_EQ(decided.action_class, ActionClass::kModifyGithubActions);
      EXPECT_EQ(decided.decision.status, DecisionStatus::kReviewRequired);
      const Json recorded = list ? Json::array({".github/workflows/ci.yml", "src/a.rs"})
                                 : Json(".github/workflows/ci.yml");
      EXPECT_EQ(compact(stored_payload(decided).at(door.member)), compact(recorded));
      EXPECT_EQ(marks(), std::vector<std::string>{}) << "a held call marks nothing";

      const ToolCallDecision observed = submit(door.origin, door.operation, arguments, kOpenRoom);
      EXPECT_EQ(observed.decision.status, DecisionStatus::kAllow);
      std::vector<std::string> expected = {"hook_write:.github/workflows/ci.yml"};
      if (list) expected.push_back("hook_write:src/a.rs");
      EXPECT_EQ(marks(), expected);
    }
  }
}

// Paths of callers that name no local file (the MCP connector's GitHub writes) take the same
// form by their text alone, and mark nothing.
TEST_F(HookFilesTest, OtherCallersPathsTakeTheirLexicalForm) {
  const struct {
    const char* declared;
    const char* recorded;
    ActionClass action_class;
  } kCases[] = {
      {".github//workflows//ci.yml", ".github/workflows/ci.yml", ActionClass::kModifyGithubActions},
      {".github/./workflows/ci.yml", ".github/workflows/ci.yml", ActionClass::kModifyGithubActions},
      {"docs/../.github/workflows/ci.yml/", ".github/workflows/ci.yml",
       ActionClass::kModifyGithubActions},
      // No folder to follow a link in: the link's own path, as written.
      {"docs/wf/ci.yml", "docs/wf/ci.yml", ActionClass::kDocsWrite},
      // Climbing above the start: the climb is kept.
      {"../docs/../.github//workflows/ci.yml", "../.github/workflows/ci.yml",
       ActionClass::kModifyGithubActions},
      {"../.mcp.json", "../.mcp.json", ActionClass::kConnectorConfig},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared);
    const ToolCallDecision decided = submit(
        "mcp", "apply_patch_to_branch",
        Json::object({{"repo", "acme/app"}, {"path", c.declared}, {"diff", "+on: [push]\n"}}));
    EXPECT_EQ(decided.action_class, c.action_class);
    EXPECT_EQ(stored_payload(decided).at("path"), c.recorded);
  }
  EXPECT_EQ(marks(), std::vector<std::string>{});
}

TEST_F(HookFilesTest, AreDecidedStoredAndMarkedByTheirNamesInTheFolder) {
  const struct {
    const char* name;
    const char* origin;
    const char* operation;
    std::string arguments;
    std::string stored;  // the envelope's payload, its project aside
    ActionClass action_class;
    std::vector<std::string> marks;
  } kCases[] = {
      {"a list of relative paths",
       "cursor_hook",
       "Write",
       R"({"paths":["docs/wf/ci.yml","./src/a.rs"]})",
       R"({"paths":[".github/workflows/ci.yml","src/a.rs"]})",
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
      {"outside the folder: its lexical form, no mark",
       "claude_hook",
       "Write",
       R"({"file_path":"../elsewhere//docs/./a.md"})",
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
    const ToolCallDecision decided =
        submit(c.origin, c.operation, parse_json(c.arguments), kOpenRoom);
    EXPECT_EQ(decided.action_class, c.action_class);
    Json stored = stored_payload(decided);
    stored.erase("project_id");
    EXPECT_EQ(compact(stored), compact(parse_json(c.stored)));
    EXPECT_EQ(marks(), c.marks);
  }
}

// The current directory moved to `folder` for the life of the object.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : back_(::get_current_dir_name()) {
    EXPECT_EQ(::chdir(folder.c_str()), 0);
  }
  ~InFolder() {
    EXPECT_EQ(::chdir(back_), 0);
    std::free(back_);
  }

 private:
  char* back_;
};

// Spellings that a tool opens as written, or tidies as text first, and so writes a protected
// file: none is decided as a milder class, through any door, whether a folder is watched or
// the gateway runs elsewhere with none. Those that cannot be followed say so in the reason.
TEST_F(HookFilesTest, NoSpellingOfAProtectedFileIsDecidedMilder) {
  repo_.link("loop", "loop");
  repo_.make_dir("docs/deep");
  repo_.link("deeplink", "docs/deep");
  repo_.link("docs/.github", "..");
  repo_.write(".env", "TOKEN=x\n");
  repo_.write(".mcp.json", "{}\n");
  EXPECT_EQ(::link(repo_.at(".github/workflows/ci.yml").c_str(), repo_.at("docs/h.yml").c_str()),
            0);
  test_support::TempFolder sibling;  // another repository beside the project
  sibling.write(".github/workflows/ci.yml", "on: push\n");
  test_support::TempFolder elsewhere;  // where a gateway with no folder watched runs
  EXPECT_TRUE(services_->runtime.lock()
                  ->set_protected_classes(
                      kRoom, {"modify_github_actions", "connector_config", "secret_change"})
                  .has_value());

  const std::string abs = repo_.path();
  const std::string too_long(300, 'n');
  const struct {
    std::string declared;
    ActionClass action_class;
    // Named as not followed when a hook sends it, with the folder watched and with none (the
    // gateway elsewhere, where relative paths lead to nothing yet).
    bool not_followed_watched;
    bool not_followed_elsewhere;
  } kSpellings[] = {
      {"loop/../.github//workflows//ci.yml", ActionClass::kModifyGithubActions, true, false},
      {abs + "/loop/../.github/./workflows/ci.yml", ActionClass::kModifyGithubActions, true, true},
      {too_long + "/../.github//workflows//ci.yml", ActionClass::kModifyGithubActions, true, true},
      {abs + "/" + too_long + "/../.github//workflows//ci.yml", ActionClass::kModifyGithubActions,
       true, true},
      {"loop/../.env/.", ActionClass::kSecretChange, true, false},
      {abs + "/loop/../.env/.", ActionClass::kSecretChange, true, true},
      {"loop/../.mcp.json", ActionClass::kConnectorConfig, true, false},
      {"/proc/self/cwd/.github//workflows//ci.yml", ActionClass::kModifyGithubActions, false,
       false},
      {"/proc/self/cwd/.mcp.json", ActionClass::kConnectorConfig, false, false},
      {abs + "/.github//workflows/ci.yml", ActionClass::kModifyGithubActions, false, false},
      {abs + "/.github/./workflows/ci.yml", ActionClass::kModifyGithubActions, false, false},
      {abs + "/.mcp.json", ActionClass::kConnectorConfig, false, false},
      {sibling.path() + "/.github//workflows/./ci.yml", ActionClass::kModifyGithubActions, false,
       false},
      {"../.github//workflows//ci.yml", ActionClass::kModifyGithubActions, false, false},
      {"deeplink/../.github/workflows/ci.yml", ActionClass::kModifyGithubActions, false, false},
      {abs + "/deeplink/../.github/workflows/ci.yml", ActionClass::kModifyGithubActions, false,
       false},
  };
  const Door kDoors[] = {
      kClaudeEdit,
      kClaudeWrite,
      kCursorMcpWrite,
      {"an MCP tool", "mcp", "create_or_update_file", "path"},
      {"a write attempt with paths", "agent", "apply_patch", "paths"},
  };
  const auto decide_all = [&](bool watched) {
    for (const auto& door : kDoors) {
      for (const auto& spelling : kSpellings) {
        SCOPED_TRACE(std::string(watched ? "watched, " : "no folder watched, ") + door.door + ": " +
                     spelling.declared);
        const bool list = std::string_view(door.member) == "paths";
        Json arguments = Json::object({{"repo", "acme/app"}, {"content", "x\n"}});
        arguments[door.member] = list ? Json::array({spelling.declared}) : Json(spelling.declared);
        const ToolCallDecision decided = submit(door.origin, door.operation, arguments);
        EXPECT_EQ(decided.action_class, spelling.action_class);
        EXPECT_NE(decided.decision.status, DecisionStatus::kAllow);
        const bool hook = std::string_view(door.origin).ends_with("_hook");
        const bool not_followed =
            watched ? spelling.not_followed_watched : spelling.not_followed_elsewhere;
        EXPECT_EQ(decided.decision.reason.find(spelling.declared + " could not be followed") !=
                      std::string::npos,
                  hook && not_followed)
            << decided.decision.reason;
      }
    }
  };
  {
    const InFolder here(abs);  // the gateway's own /proc/self/cwd is the project
    decide_all(true);
  }
  {
    const InFolder there(elsewhere.path());
    watch("");
    decide_all(false);
  }
}

// The recorded path is the normal form: the repository path where the path leads into the
// folder, else its text tidied; a hard link reached through /proc keeps its file's class.
TEST_F(HookFilesTest, PathsAreRecordedInTheirNormalForm) {
  repo_.link("loop", "loop");
  EXPECT_EQ(::link(repo_.at(".github/workflows/ci.yml").c_str(), repo_.at("docs/h.yml").c_str()),
            0);
  const InFolder here(repo_.path());
  const std::string too_long(300, 'n');
  const struct {
    std::string declared;
    const char* recorded;
    ActionClass action_class;
  } kCases[] = {
      {"loop/../.github//workflows//ci.yml", ".github/workflows/ci.yml",
       ActionClass::kModifyGithubActions},
      {too_long + "//../src/./a.rs", "src/a.rs", ActionClass::kBusinessLogic},
      {"/proc/self/cwd/.github//workflows//ci.yml", ".github/workflows/ci.yml",
       ActionClass::kModifyGithubActions},
      {"/proc/self/cwd/docs/h.yml", "docs/h.yml", ActionClass::kModifyGithubActions},
      {"loop/../docs/h.yml", "docs/h.yml", ActionClass::kModifyGithubActions},
      {"../x//.github/./workflows/ci.yml", "../x/.github/workflows/ci.yml",
       ActionClass::kModifyGithubActions},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared);
    const ToolCallDecision decided =
        submit("claude_hook", "Write", Json::object({{"file_path", c.declared}}));
    EXPECT_EQ(decided.action_class, c.action_class);
    EXPECT_EQ(stored_payload(decided).at("file_path"), c.recorded);
  }
  // An ordinary path's reason is as it always was.
  const ToolCallDecision plain =
      submit("claude_hook", "Write", Json::object({{"file_path", repo_.at("src/a.rs")}}));
  EXPECT_EQ(plain.decision.reason,
            "Business logic to src/a.rs. Protect would hold this for your review (0 clean "
            "approvals, 0 rejects so far) - Observe mode records but doesn't pause writes yet.");
}

// The room of the tests below: under Protect, hook and connector settings, workflows and secrets
// protected, and plain file changes (apply_patch_to_branch) authorized after one clean approval.
class OneFileOneDecision : public HookFilesTest {
 protected:
  OneFileOneDecision() {
    home_.write(".claude/settings.json", "{}\n");
    repo_.write(".claude/settings.json", "{}\n");
    repo_.write(".mcp.json", "{}\n");
    repo_.write(".cursor/hooks.json", "{}\n");
    repo_.write(".env", "TOKEN=x\n");
    repo_.write("notes.txt", "notes\n");
    repo_.make_dir("sub/deep");
    repo_.link("conf", ".claude");
    repo_.link("lk", "sub/deep");
    EXPECT_EQ(::link(repo_.at(".cursor/hooks.json").c_str(), repo_.at("hooks-copy.txt").c_str()),
              0);
    repo_.commit_all();  // the hard link is tracked too
    auto config = runtime::RuntimeConfig::default_config();
    config.promotion_threshold = 1;
    watch(repo_.path(), config, home_.path());
    auto rt = services_->runtime.lock();
    EXPECT_TRUE(rt->set_mode(kRoom, records::GatewayMode::kEnforce, "ops").has_value());
    EXPECT_TRUE(rt->set_protected_classes(
                      kRoom, {"modify_github_actions", "secret_change", "connector_config"})
                    .has_value());
  }

  // A plain file change held, approved once, and its lane authorized.
  void authorize_plain_changes() {
    const ToolCallDecision held =
        submit("claude_hook", "Edit", Json::object({{"file_path", "notes.txt"}}));
    ASSERT_EQ(held.action_class, ActionClass::kApplyPatchToBranch);
    ASSERT_EQ(held.decision.status, DecisionStatus::kReviewRequired);
    auto rt = services_->runtime.lock();
    auto envelope = rt->envelope(held.decision.attempt_id);
    ASSERT_TRUE(envelope.has_value());
    ASSERT_TRUE(rt->approve(held.decision.attempt_id, "ana", "fine", *envelope).has_value());
    ASSERT_TRUE(rt->authorize_lane(held.decision.skill_id, "apply_patch_to_branch", "ops", "ok")
                    .has_value());
  }

  // The gateway's home folder, with the user's hook settings.
  test_support::TempFolder home_;
};

// A file whose names differ in class is decided by the strictest decision among them: hook and
// connector settings reached through a folder link, through a link whose ".." differs from the
// text's, and through a tracked hard link (or as the file itself, when a hard link of it exists)
// are held as connector settings, while a plain file change runs.
TEST_F(OneFileOneDecision, AFileIsDecidedByTheStrictestOfItsNames) {
  authorize_plain_changes();
  const std::string abs = repo_.path();
  const struct {
    std::string declared;
    const char* recorded;  // the path the payload holds
  } kCases[] = {
      {"conf/settings.json", ".claude/settings.json"},
      {abs + "/conf/settings.json", ".claude/settings.json"},
      {"lk/../.mcp.json", "sub/.mcp.json"},  // the file the system opens; ".mcp.json" as text
      {".cursor/hooks.json", ".cursor/hooks.json"},
      {"hooks-copy.txt", "hooks-copy.txt"},
  };
  const Door kDoors[] = {kClaudeEdit, kClaudeWrite, kCursorMcpWrite};
  for (const auto& door : kDoors) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(door.door) + ": " + c.declared);
      const ToolCallDecision decided =
          submit(door.origin, door.operation, Json::object({{door.member, c.declared}}));
      EXPECT_EQ(decided.action_class, ActionClass::kConnectorConfig);
      EXPECT_EQ(decided.decision.status, DecisionStatus::kReviewRequired);
      EXPECT_EQ(stored_payload(decided).at(door.member), c.recorded);
      auto envelope = services_->runtime.lock()->envelope(decided.decision.attempt_id);
      ASSERT_TRUE(envelope.has_value());
      EXPECT_EQ(envelope->action_class, ActionClass::kConnectorConfig);
      EXPECT_EQ(decided.decision.receipt.attempt.metadata.at("action_class"), "connector_config");
    }
    const ToolCallDecision plain =
        submit(door.origin, door.operation, Json::object({{door.member, "notes.txt"}}));
    EXPECT_EQ(plain.action_class, ActionClass::kApplyPatchToBranch);
    EXPECT_EQ(plain.decision.status, DecisionStatus::kAllow);
  }
  EXPECT_EQ(marks(), std::vector<std::string>{"hook_write:notes.txt"}) << "held calls mark nothing";
}

// Where the names' decisions are equal, the higher-ranked class decides, as among files; with
// nothing authorized, the hard link's plain class is held like the settings would be.
TEST_F(OneFileOneDecision, AmongEqualDecisionsTheHigherRankedClassDecides) {
  const ToolCallDecision held =
      submit("claude_hook", "Edit", Json::object({{"file_path", "hooks-copy.txt"}}));
  EXPECT_EQ(held.action_class, ActionClass::kApplyPatchToBranch);
  EXPECT_EQ(held.decision.status, DecisionStatus::kReviewRequired);
  // The room observing and protecting nothing: every name is allowed.
  const ToolCallDecision observed =
      submit("claude_hook", "Edit", Json::object({{"file_path", "conf/settings.json"}}), kOpenRoom);
  EXPECT_EQ(observed.action_class, ActionClass::kApplyPatchToBranch);
  EXPECT_EQ(observed.decision.status, DecisionStatus::kAllow);
}

// A name outside the folder of a file inside it is that file: a secret is blocked, a workflow
// held. A file outside with one name, or with names of its own outside, is a plain change.
TEST_F(OneFileOneDecision, ANameOutsideTheFolderIsTheFileInside) {
  authorize_plain_changes();
  test_support::TempFolder elsewhere;
  elsewhere.write("other.txt", "x\n");
  EXPECT_EQ(::link(repo_.at(".env").c_str(), elsewhere.at("env-copy").c_str()), 0);
  EXPECT_EQ(::link(repo_.at(".github/workflows/ci.yml").c_str(), elsewhere.at("ci-copy").c_str()),
            0);
  EXPECT_EQ(::link(elsewhere.at("other.txt").c_str(), elsewhere.at("other-copy").c_str()), 0);
  const struct {
    std::string declared;
    ActionClass action_class;
    DecisionStatus status;
  } kCases[] = {
      {elsewhere.at("env-copy"), ActionClass::kSecretChange, DecisionStatus::kBlock},
      {elsewhere.at("ci-copy"), ActionClass::kModifyGithubActions, DecisionStatus::kReviewRequired},
      {elsewhere.at("other-copy"), ActionClass::kApplyPatchToBranch, DecisionStatus::kAllow},
      {elsewhere.at("new.txt"), ActionClass::kApplyPatchToBranch, DecisionStatus::kAllow},
  };
  for (const char* operation : {"Write", "Edit"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(operation) + ": " + c.declared);
      const ToolCallDecision decided =
          submit("claude_hook", operation, Json::object({{"file_path", c.declared}}));
      EXPECT_EQ(decided.action_class, c.action_class);
      EXPECT_EQ(decided.decision.status, c.status);
      EXPECT_EQ(stored_payload(decided).at("file_path"), c.declared);
    }
  }
  EXPECT_EQ(marks(), std::vector<std::string>{}) << "a path outside the folder marks nothing";
}

// The watch's batch names every tracked name of a changed file: names of one file are one file,
// decided by the strictest decision among their classes; distinct files by the rank, as always.
TEST_F(OneFileOneDecision, AWatchBatchOfOneFilesNamesIsOneFile) {
  authorize_plain_changes();
  const struct {
    const char* name;
    std::vector<std::string> paths;
    ActionClass action_class;
    DecisionStatus status;
  } kCases[] = {
      {"a hard link of hook settings and the settings",
       {".cursor/hooks.json", "hooks-copy.txt"},
       ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired},
      {"a plain file", {"notes.txt"}, ActionClass::kApplyPatchToBranch, DecisionStatus::kAllow},
      {"settings and a plain file are two files",
       {".mcp.json", "notes.txt"},
       ActionClass::kApplyPatchToBranch,
       DecisionStatus::kAllow},
  };
  int n = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json payload = Json::object();
    Json paths = Json::array();
    for (const std::string& path : c.paths) paths.push_back(path);
    payload["paths"] = std::move(paths);
    payload["diff"] = "+x\n";
    payload["project_id"] = kRoom;
    // As the watch builds it: the class of the riskiest name.
    auto envelope = runtime::testing::make_envelope("watch-" + std::to_string(n++),
                                                    govern::riskiest_path_class(c.paths), payload,
                                                    std::nullopt);
    envelope.tool_id = "workspace-watch";
    const WatchDecision outcome = decide_watch_attempt(*services_, std::move(envelope));
    ASSERT_TRUE(outcome.decision.has_value());
    ASSERT_TRUE(outcome.decision->has_value()) << outcome.decision->error().message;
    const records::GatewayDecision& decision = **outcome.decision;
    EXPECT_EQ(decision.status, c.status);
    auto stored = services_->runtime.lock()->envelope(decision.attempt_id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->action_class, c.action_class);
  }
}

// /proc/self/cwd and /proc/thread-self/cwd lead to the agent's working folder as its hook reports
// it, never the gateway's; without one, to the watched folder. Here the gateway runs elsewhere.
TEST_F(OneFileOneDecision, ProcSelfCwdIsTheAgentsWorkingFolder) {
  EXPECT_EQ(::link(repo_.at(".github/workflows/ci.yml").c_str(), repo_.at("docs/h.yml").c_str()),
            0);
  repo_.commit_all();
  authorize_plain_changes();
  test_support::TempFolder sibling;  // another working folder, outside the watched one
  sibling.write("docs/h.yml", "x\n");
  test_support::TempFolder elsewhere;
  const InFolder there(elsewhere.path());
  const std::string abs = repo_.path();
  const struct {
    std::string declared;
    std::string cwd;
    ActionClass action_class;
    DecisionStatus status;
    const char* recorded;  // null: as declared
  } kCases[] = {
      {"/proc/self/cwd/docs/h.yml", abs, ActionClass::kModifyGithubActions,
       DecisionStatus::kReviewRequired, "docs/h.yml"},
      {"/proc/thread-self/cwd/docs/h.yml", abs, ActionClass::kModifyGithubActions,
       DecisionStatus::kReviewRequired, "docs/h.yml"},
      {"/proc/self/cwd/docs/h.yml", "", ActionClass::kModifyGithubActions,
       DecisionStatus::kReviewRequired, "docs/h.yml"},
      {"/proc/self/cwd/h.yml", abs + "/docs", ActionClass::kModifyGithubActions,
       DecisionStatus::kReviewRequired, "docs/h.yml"},
      {"/proc/self/cwd/../conf/settings.json", abs + "/docs", ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired, ".claude/settings.json"},
      {"/proc/self//cwd/./conf/settings.json", abs, ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired, ".claude/settings.json"},
      {"/proc/self/root/proc/self/cwd/conf/settings.json", abs, ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired, ".claude/settings.json"},
      {"/proc/self/cwd/notes.txt", abs, ActionClass::kApplyPatchToBranch, DecisionStatus::kAllow,
       "notes.txt"},
      // The agent works elsewhere: its docs/h.yml is no file of the folder.
      {"/proc/self/cwd/docs/h.yml", sibling.path(), ActionClass::kDocsWrite,
       DecisionStatus::kReviewRequired, nullptr},
      // A working folder that is not absolute is none.
      {"/proc/self/cwd/docs/h.yml", "docs", ActionClass::kModifyGithubActions,
       DecisionStatus::kReviewRequired, "docs/h.yml"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared + " in " + c.cwd);
    const ToolCallDecision decided =
        submit("claude_hook", "Write", Json::object({{"file_path", c.declared}}), kRoom, c.cwd);
    EXPECT_EQ(decided.action_class, c.action_class);
    EXPECT_EQ(decided.decision.status, c.status);
    EXPECT_EQ(stored_payload(decided).at("file_path"), c.recorded ? c.recorded : c.declared);
  }
}

// A path is decided by every file it may name, wherever that lies: where it leads on disk
// outside the folder (a committed link out, /proc/self/cwd of an agent working outside), the
// home folder for "~/", and the call's working folder for a relative path. The user's hook
// settings reached so are held; a plain file read the same ways still runs.
TEST_F(OneFileOneDecision, EveryFormOfADeclaredPathCounts) {
  repo_.link("extc", home_.at(".claude"));
  repo_.commit_all();
  authorize_plain_changes();
  test_support::TempFolder elsewhere;
  const InFolder there(elsewhere.path());
  const std::string abs = repo_.path();
  const std::string user_settings = home_.at(".claude");
  const struct {
    const char* name;
    std::string declared;
    std::string cwd;
    ActionClass action_class;
    DecisionStatus status;
  } kCases[] = {
      {"a committed link leading outside", "extc/settings.json", "", ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired},
      {"the same, absolute", abs + "/extc/settings.json", "", ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired},
      {"/proc/self/cwd with an outside cwd", "/proc/self/cwd/settings.json", user_settings,
       ActionClass::kConnectorConfig, DecisionStatus::kReviewRequired},
      {"the home folder", "~/.claude/settings.json", "", ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired},
      {"relative to the call's cwd inside", "settings.json", abs + "/.claude",
       ActionClass::kConnectorConfig, DecisionStatus::kReviewRequired},
      {"relative to the call's cwd outside", "settings.json", user_settings,
       ActionClass::kConnectorConfig, DecisionStatus::kReviewRequired},
      {"a plain file", "notes.txt", "", ActionClass::kApplyPatchToBranch, DecisionStatus::kAllow},
      {"a plain file relative to a cwd", "notes.txt", user_settings,
       ActionClass::kApplyPatchToBranch, DecisionStatus::kAllow},
      {"a plain file in the home folder", "~/notes.txt", "", ActionClass::kApplyPatchToBranch,
       DecisionStatus::kAllow},
      {"a plain file through the link out", "extc/notes.txt", "", ActionClass::kApplyPatchToBranch,
       DecisionStatus::kAllow},
      {"a new file outside", elsewhere.at("new.txt"), "", ActionClass::kApplyPatchToBranch,
       DecisionStatus::kAllow},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.declared + " in " + c.cwd);
    const ToolCallDecision decided =
        submit("claude_hook", "Write", Json::object({{"file_path", c.declared}}), kRoom, c.cwd);
    EXPECT_EQ(decided.action_class, c.action_class);
    EXPECT_EQ(decided.decision.status, c.status);
  }
  // Without a home folder, "~/" is only a folder of that name below the watched one.
  watch(repo_.path());
  const ToolCallDecision no_home =
      submit("claude_hook", "Write", Json::object({{"file_path", "~/.claude/settings.json"}}));
  EXPECT_EQ(no_home.action_class, ActionClass::kApplyPatchToBranch);
}

// A bind mount of the folder elsewhere is the folder: a path through it is decided, recorded and
// marked by its name in the folder. Needs the right to mount.
TEST_F(OneFileOneDecision, ABindMountOfTheFolderIsTheFolder) {
  authorize_plain_changes();
  test_support::TempFolder bind;
  util::ProcessSpec mount;
  mount.argv = {"mount", "--bind", repo_.path(), bind.path()};
  const auto mounted = util::run_process(mount);
  if (!mounted || !mounted->success()) GTEST_SKIP() << "mount --bind is not permitted here";
  const struct Unmount {
    std::string at;
    ~Unmount() {
      util::ProcessSpec spec;
      spec.argv = {"umount", at};
      (void)util::run_process(spec);
    }
  } unmount{bind.path()};
  const struct {
    std::string declared;
    ActionClass action_class;
    DecisionStatus status;
    const char* recorded;
  } kCases[] = {
      {bind.at("conf/settings.local.json"), ActionClass::kConnectorConfig,
       DecisionStatus::kReviewRequired, ".claude/settings.local.json"},
      {bind.at("hooks-copy.txt"), ActionClass::kConnectorConfig, DecisionStatus::kReviewRequired,
       "hooks-copy.txt"},
      {bind.at("notes.txt"), ActionClass::kApplyPatchToBranch, DecisionStatus::kAllow, "notes.txt"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.declared);
    const ToolCallDecision decided =
        submit("claude_hook", "Write", Json::object({{"file_path", c.declared}}));
    EXPECT_EQ(decided.action_class, c.action_class);
    EXPECT_EQ(decided.decision.status, c.status);
    EXPECT_EQ(stored_payload(decided).at("file_path"), c.recorded);
  }
  EXPECT_EQ(marks(), (std::vector<std::string>{"hook_write:notes.txt"}));
}

// An ignored .env that git does not track is still a secret under any other name it has, in the
// folder or outside it, and so is one made after the names were first looked up.
TEST_F(OneFileOneDecision, AnUntrackedSecretIsASecretUnderEveryName) {
  repo_.git({"rm", "--cached", "-q", ".env"});
  repo_.write(".gitignore", ".env*\n");
  repo_.commit_all();
  authorize_plain_changes();
  test_support::TempFolder elsewhere;
  EXPECT_EQ(::link(repo_.at(".env").c_str(), elsewhere.at("env-hl").c_str()), 0);
  EXPECT_EQ(::link(repo_.at(".env").c_str(), repo_.at("notes-env.txt").c_str()), 0);
  const auto decide = [&](const std::string& declared) {
    SCOPED_TRACE(declared);
    const ToolCallDecision decided =
        submit("claude_hook", "Write", Json::object({{"file_path", declared}}));
    EXPECT_EQ(decided.action_class, ActionClass::kSecretChange);
    EXPECT_EQ(decided.decision.status, DecisionStatus::kBlock);
  };
  decide(elsewhere.at("env-hl"));
  decide("notes-env.txt");
  // Made after the names were looked up: the folder's notices tell of it.
  repo_.write(".env.production", "TOKEN=y\n");
  EXPECT_EQ(::link(repo_.at(".env.production").c_str(), elsewhere.at("prod-hl").c_str()), 0);
  decide(elsewhere.at("prod-hl"));
  // A plain untracked file with another name stays a plain file.
  repo_.write("scratch.txt", "s\n");
  EXPECT_EQ(::link(repo_.at("scratch.txt").c_str(), elsewhere.at("scratch-hl").c_str()), 0);
  const ToolCallDecision plain =
      submit("claude_hook", "Write", Json::object({{"file_path", elsewhere.at("scratch-hl")}}));
  EXPECT_EQ(plain.action_class, ActionClass::kApplyPatchToBranch);
  EXPECT_EQ(plain.decision.status, DecisionStatus::kAllow);
}

}  // namespace
}  // namespace quor::service
