#include <gtest/gtest.h>

#include <string>

#include "api/api_testing.h"
#include "api/attempts.h"
#include "canonical/json_writer.h"
#include "runtime/fault_testing.h"
#include "support/git_repo.h"
#include "support/github_fake.h"

namespace quor::api {
namespace {

using namespace testing;  // NOLINT: the fixture and its short names

class WriteAttempts : public ApiTest {
 protected:
  // Checks the status against expected_status, and returns the parsed body even for an error
  // answer, so refusals can be compared whole.
  Json post(std::string origin, std::optional<std::string> operation, std::optional<Json> payload,
            int expected_status = 200) {
    WriteAttemptRequest request;
    request.origin = std::move(origin);
    request.actor_id = "agent-7";
    request.operation = std::move(operation);
    request.payload = std::move(payload);
    const http::Response response = submit_write_attempt(services(), std::move(request));
    EXPECT_EQ(response.status, expected_status) << response.body;
    return parse_json(response.body);
  }

  // Reads the envelope stored under the answer's attempt_id. A missing envelope fails the test and
  // yields an empty Json.
  Json stored_payload(const Json& answer) {
    auto envelope = rt()->envelope(answer.at("attempt_id").get<std::string>());
    EXPECT_TRUE(envelope.has_value());
    return envelope ? envelope->payload : Json();
  }
};

TEST_F(WriteAttempts, MissingOperationIsRefusedBeforeAnythingElse) {
  // Refused with no operation. No heartbeat is written and no decision is recorded: the check
  // comes first.
  EXPECT_EQ(post("claude_hook", std::nullopt, parse_json(R"({"project_id": "p1"})"), 400),
            parse_json(R"({"error": "operation is required"})"));
  EXPECT_FALSE(rt()->capture().connector_heartbeat("claude_hook").has_value());
  EXPECT_TRUE(records_of(rt()->list_decisions()).empty());
}

// For hook origins, the stored payload is the arguments object. The hook's own non-empty repo and
// project_id are laid over it, and empty values count as missing. Arguments that are not an object
// are kept under "arguments" without repo or project. A payload that is not an object stores {}.
// For other origins, such as mcp, the payload is stored as given.
TEST_F(WriteAttempts, ToolInputOfHooksAndOtherOrigins) {
  const struct {
    const char* name;
    const char* origin;
    const char* payload;
    const char* stored;  // the envelope's payload
  } kCases[] = {
      {"repo and project added", "claude_hook",
       R"({"arguments": {"file_path": "README.md"}, "repo": "o/r", "project_id": "p1"})",
       R"({"file_path": "README.md", "project_id": "p1", "repo": "o/r"})"},
      {"the hook's own repo and project win over the arguments", "cursor_hook",
       R"({"arguments": {"file_path": "README.md", "repo": "x/y", "project_id": 5},
           "repo": "o/r", "project_id": "p1"})",
       R"({"file_path": "README.md", "project_id": "p1", "repo": "o/r"})"},
      {"empty members of the arguments count as missing", "claude_hook",
       R"({"arguments": {"file_path": "a.md", "repo": "", "project_id": ""},
           "repo": "o/r", "project_id": "p1"})",
       R"({"file_path": "a.md", "project_id": "p1", "repo": "o/r"})"},
      {"the arguments' own members stay when the hook names none", "claude_hook",
       R"({"arguments": {"file_path": "a.md", "repo": "x/y", "project_id": "p2"},
           "repo": "", "project_id": ""})",
       R"({"file_path": "a.md", "project_id": "p2", "repo": "x/y"})"},
      {"arguments that are no object stay as they are", "computer_use_hook",
       R"({"arguments": "ls", "repo": "o/r", "project_id": "p1"})", R"({"arguments": "ls"})"},
      {"no arguments", "claude_hook", R"({"other": 1})", "{}"},
      {"no arguments, repo and project added", "claude_hook",
       R"({"repo": "o/r", "project_id": "p1"})", R"({"project_id": "p1", "repo": "o/r"})"},
      {"payload that is no object", "claude_hook", R"([1, 2])", "{}"},
      {"empty repo and project add nothing", "claude_hook",
       R"({"arguments": {"file_path": "a.md"}, "repo": "", "project_id": ""})",
       R"({"file_path": "a.md"})"},
      {"other origins post the tool input itself", "mcp",
       R"({"path": "README.md", "arguments": {"x": 1}})",
       R"({"arguments": {"x": 1}, "path": "README.md"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const Json answer = post(c.origin, "Read", parse_json(c.payload));
    // Both sides are written in canonical compact form, so key order does not affect the
    // comparison.
    EXPECT_EQ(canonical::to_compact_json(stored_payload(answer)),
              canonical::to_compact_json(parse_json(c.stored)));
  }
}

// The hook names the project whose mode and protection decide the call, whatever the agent's
// own arguments say and whether it sent any.
TEST_F(WriteAttempts, HookProjectDecidesModeAndProtection) {
  // p-enforce blocks a deploy, and p-guarded holds Write, which falls under apply_patch_to_branch.
  // The table shows the hook's project_id deciding, whatever the arguments claim.
  ASSERT_TRUE(rt()->set_mode("p-enforce", GatewayMode::kEnforce, "ops").has_value());
  ASSERT_TRUE(rt()->set_protected_classes("p-guarded", {"apply_patch_to_branch"}).has_value());
  const struct {
    const char* name;
    const char* operation;
    const char* payload;
    const char* disposition;
  } kCases[] = {
      {"protected write with empty arguments", "Write",
       R"({"arguments": {}, "project_id": "p-guarded"})", "held_for_review"},
      {"protected write without arguments", "Write", R"({"project_id": "p-guarded"})",
       "held_for_review"},
      {"deploy whose arguments name no project", "deploy",
       R"({"arguments": {"project_id": ""}, "project_id": "p-enforce"})", "blocked"},
      {"deploy whose arguments name another project", "deploy",
       R"({"arguments": {"project_id": "p-observe"}, "project_id": "p-enforce"})", "blocked"},
      {"deploy whose arguments name another repository", "deploy",
       R"({"arguments": {"repo": "o/elsewhere"}, "repo": "o/enforced"})", "blocked"},
      {"the arguments' project when the hook names none", "deploy",
       R"({"arguments": {"project_id": "p-enforce"}})", "blocked"},
      {"a blank project is none: the repository's room decides", "deploy",
       R"({"arguments": {}, "project_id": " \t", "repo": "o/enforced"})", "blocked"},
  };
  // Enforce is set on a repo name. When the project is blank (" \t"), the room named by the repo
  // decides, and blocks.
  ASSERT_TRUE(rt()->set_mode("o/enforced", GatewayMode::kEnforce, "ops").has_value());
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post("claude_hook", c.operation, parse_json(c.payload)).at("disposition"),
              c.disposition);
  }
}

// Each file of agent settings falls under connector_config. Under enforce it is held, with a null
// advisory. While observing it is observed, with advisory ALLOW.
TEST_F(WriteAttempts, AgentSettingsWritesAreHeldUnderProtectOnly) {
  ASSERT_TRUE(rt()->set_mode("p-enforce", GatewayMode::kEnforce, "ops").has_value());
  for (const char* file : {".claude/settings.json", ".cursor/hooks.json", ".mcp.json"}) {
    for (const char* project : {"p-enforce", "p-observe"}) {
      SCOPED_TRACE(std::string(file) + " in " + project);
      Json payload = Json::object();
      payload["arguments"] = Json::object({{"file_path", file}});
      payload["project_id"] = project;
      const Json answer = post("claude_hook", "Write", payload);
      EXPECT_EQ(answer.at("lane").at("class"), "connector_config");
      const bool enforced = std::string_view(project) == "p-enforce";
      EXPECT_EQ(answer.at("disposition"), enforced ? "held_for_review" : "observed");
      EXPECT_EQ(answer.at("lane").at("advisory"), enforced ? Json(nullptr) : Json("ALLOW"));
    }
  }
}

// Under Protect, a lane authorized for plain file changes lets them run; a path that cannot be
// followed on disk (a loop of links) but names the workflow as text is still the workflow, held.
TEST_F(WriteAttempts, AnUnfollowedPathIsNotAPlainFileChange) {
  // loop is a link to itself, so any path through it cannot be resolved on disk.
  test_support::TempFolder project;
  project.write(".github/workflows/ci.yml", "on: push\n");
  project.link("loop", "loop");
  auto config = runtime::RuntimeConfig::default_config();
  // With a threshold of 0, the lane can be authorized at once, without earlier decisions.
  config.promotion_threshold = 0;  // a lane may be authorized at once
  open(config);
  ASSERT_TRUE(rt()->set_mode("p-enforce", GatewayMode::kEnforce, "ops").has_value());
  const auto write = [&](const std::string& file) {
    Json payload = Json::object();
    payload["arguments"] = Json::object({{"file_path", file}, {"content", "x\n"}});
    payload["project_id"] = "p-enforce";
    return post("claude_hook", "Write", payload);
  };
  const Json plain = write(project.at("notes.txt"));
  ASSERT_EQ(plain.at("lane").at("class"), "apply_patch_to_branch");
  // Authorizing apply_patch_to_branch for the lane's project makes the same plain write authorized
  // on the second call.
  ASSERT_TRUE(rt()->authorize_lane(plain.at("lane").at("project").get<std::string>(),
                                   "apply_patch_to_branch", "ops", "trusted")
                  .has_value());
  EXPECT_EQ(write(project.at("notes.txt")).at("disposition"), "authorized");

  // loop/../.github//workflows//ci.yml cannot be followed on disk. Decided by its text, it
  // normalizes to the workflow file, so it falls under modify_github_actions, which the authorized
  // lane does not cover, and is held. The reason says so, and the stored file_path is the
  // normalized path.
  const std::string looped = project.at("loop/../.github//workflows//ci.yml");
  const Json answer = write(looped);
  EXPECT_EQ(answer.at("lane").at("class"), "modify_github_actions");
  EXPECT_EQ(answer.at("disposition"), "held_for_review");
  EXPECT_NE(answer.at("reason").get<std::string>().find(
                looped + " could not be followed on disk, so it was decided by its text."),
            std::string::npos)
      << answer.at("reason");
  EXPECT_EQ(stored_payload(answer).at("file_path"), project.at(".github/workflows/ci.yml"));
}

// Only the exact, case-sensitive origins cursor_hook, claude_hook and computer_use_hook leave a
// heartbeat. Only cursor_hook and claude_hook leave a hook_write mark; Claude_Hook counts as an
// unknown origin.
TEST_F(WriteAttempts, HeartbeatsAndHookWriteMarksByOrigin) {
  const struct {
    const char* origin;
    bool heartbeat;
    bool marks;
  } kCases[] = {
      {"cursor_hook", true, true}, {"claude_hook", true, true}, {"computer_use_hook", true, false},
      {"mcp", false, false},       {"", false, false},          {"Claude_Hook", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.origin);
    const std::string file = std::string("file-") + c.origin + ".md";
    Json arguments = Json::object();
    arguments["file_path"] = file;
    Json payload = Json::object();
    payload["arguments"] = arguments;
    payload["project_id"] = "";
    // A top-level file_path too, so mcp, "" and Claude_Hook, whose payload is taken as is, still
    // name the file.
    payload["file_path"] = file;  // the tool input of non-hook origins
    const Json answer = post(c.origin, "Write", payload);
    EXPECT_EQ(answer.at("origin"), c.origin);
    const auto heartbeat = rt()->capture().connector_heartbeat(c.origin);
    ASSERT_EQ(heartbeat.has_value(), c.heartbeat);
    if (heartbeat) {
      EXPECT_EQ(heartbeat->at("agent_id"), "agent-7");
      // The empty project_id is passed through unchanged into the heartbeat.
      EXPECT_EQ(heartbeat->at("project_id"), "");  // the empty project is passed on
    }
    EXPECT_EQ(meta("hook_write:" + file).has_value(), c.marks);
  }
}

// A path holding U+0000 names no file (a tool that takes it as a C string writes the one before
// the NUL): the call is refused before anything is recorded, from every door. One holding
// another control character is a possible file name, decided by every file it may name: held
// where one of them is protected. The same paths without them are decided as before.
TEST_F(WriteAttempts, APathHoldingNulIsRefusedAndOtherControlsCountEveryFileTheyMayName) {
  // business_logic is protected in p-guarded. A path ending in .py under src/payments falls under
  // it, and a .md path under docs_write.
  ASSERT_TRUE(rt()->set_protected_classes("p-guarded", {"business_logic"}).has_value());
  // `path` stands for the file member of each form.
  const auto hook = [](const char* tool, const char* path) {
    return std::string(R"({"project_id": "p-guarded", "arguments": )") +
           (std::string_view(tool) == "apply_patch"
                ? std::string(R"({"files": [{"path": ")") + path + R"("}]})"
                : std::string(R"({"file_path": ")") + path + R"(", "content": "x = 1\n"})") +
           "}";
  };
  // Builds a connector payload whose second entry in paths is the path under test.
  const auto connector = [](const char* path) {
    return std::string(R"({"repo": "o/r", "project_id": "p-guarded", "paths": ["docs/a.md", ")") +
           path + R"("]})";
  };
  const struct {
    const char* origin;
    const char* tool;
    std::string payload;
    const char* outcome;  // the disposition, or the refusal
    const char* action_class;
  } kCases[] = {
      {"claude_hook", "Write", hook("Write", "src/payments/x.py\\u0000.md"),
       "file_path must not contain the NUL character (U+0000)", nullptr},
      {"claude_hook", "Edit", hook("Edit", "src/payments/x.py\\u0000.md"),
       "file_path must not contain the NUL character (U+0000)", nullptr},
      {"computer_use_hook", "MultiEdit", hook("MultiEdit", "\\u0000"),
       "file_path must not contain the NUL character (U+0000)", nullptr},
      {"cursor_hook", "apply_patch", hook("apply_patch", "src/payments/x.py\\u0000.md"),
       "path must not contain the NUL character (U+0000)", nullptr},
      {"mcp", "push_files", connector("src/payments/x.py\\u0000.md"),
       "paths must not contain the NUL character (U+0000)", nullptr},
      {"claude_hook", "Read", hook("Read", "docs/a\\u0000.md"),
       "file_path must not contain the NUL character (U+0000)", nullptr},
      {"claude_hook", "Write", hook("Write", "src/payments/x.py\\n.md"), "held_for_review",
       "business_logic"},
      {"claude_hook", "Edit", hook("Edit", "src/payments/x.py\\t.md"), "held_for_review",
       "business_logic"},
      {"cursor_hook", "apply_patch", hook("apply_patch", "src/payments/x.py\\r.md"),
       "held_for_review", "business_logic"},
      {"mcp", "push_files", connector("src/payments/x.py\\u0085.md"), "held_for_review",
       "business_logic"},
      {"claude_hook", "Write", hook("Write", "docs/gu\\u0007ide.md"), "observed", "docs_write"},
      {"claude_hook", "Write", hook("Write", "src/payments/x.py"), "held_for_review",
       "business_logic"},
      {"claude_hook", "Edit", hook("Edit", "src/payments/x.md"), "observed", "docs_write"},
      {"mcp", "push_files", connector("src/payments/x.py"), "held_for_review", "business_logic"},
      {"mcp", "push_files", connector("docs/b.md"), "observed", "docs_write"},
  };
  size_t decided = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.origin) + " " + c.tool + " " + c.payload);
    WriteAttemptRequest request{c.origin, "agent-7", c.tool, parse_json(c.payload)};
    const http::Response response = submit_write_attempt(services(), std::move(request));
    const Json answer = parse_json(response.body);
    if (c.action_class == nullptr) {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(answer, Json::object({{"error", c.outcome}}));
      continue;
    }
    ASSERT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(answer.at("disposition"), c.outcome);
    EXPECT_EQ(answer.at("lane").at("class"), c.action_class);
    ++decided;
  }
  EXPECT_EQ(records_of(rt()->list_decisions()).size(), decided) << "a refused call was recorded";
  // The computer_use_hook row was refused, and no heartbeat was left for it, although that origin
  // leaves one whenever its call is not refused.
  EXPECT_FALSE(rt()->capture().connector_heartbeat("computer_use_hook").has_value());
}

// frobnicate is no known tool. claude_hook and computer_use_hook still answer 200: observed in an
// observing room, blocked otherwise, including for a missing, empty or white-space project.
// cursor_hook and mcp answer 400. The bodies are exact, with no attempt_id, and no decision or
// receipt is kept for any row.
TEST_F(WriteAttempts, UnclassifiableCallsAnswerLenientlyOnlyForClaudeAndComputerUse) {
  ASSERT_TRUE(rt()->set_mode("p-enforce", GatewayMode::kEnforce, "ops").has_value());
  const struct {
    const char* name;
    const char* origin;
    const char* payload;
    int status;
    const char* answer;
  } kCases[] = {
      {"observe project", "claude_hook", R"({"project_id": "p-observe"})", 200,
       R"({"disposition":"observed","origin":"claude_hook","reason":"unknown tool: frobnicate"})"},
      {"no project", "claude_hook", R"({"arguments": {}})", 200,
       R"({"disposition":"blocked","origin":"claude_hook","reason":"unknown tool: frobnicate"})"},
      {"empty project", "claude_hook", R"({"project_id": ""})", 200,
       R"({"disposition":"blocked","origin":"claude_hook","reason":"unknown tool: frobnicate"})"},
      {"white-space project", "claude_hook", R"({"project_id": " \t\u00a0"})", 200,
       R"({"disposition":"blocked","origin":"claude_hook","reason":"unknown tool: frobnicate"})"},
      {"enforce project", "computer_use_hook", R"({"project_id": "p-enforce"})", 200,
       R"({"disposition":"blocked","origin":"computer_use_hook",)"
       R"("reason":"unknown tool: frobnicate"})"},
      {"cursor hook", "cursor_hook", R"({"project_id": "p-observe"})", 400,
       R"({"error":"unknown tool: frobnicate"})"},
      {"connector", "mcp", R"({"project_id": "p-observe"})", 400,
       R"({"error":"unknown tool: frobnicate"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    WriteAttemptRequest request{c.origin, "agent-7", "frobnicate", parse_json(c.payload)};
    const http::Response response = submit_write_attempt(services(), std::move(request));
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.answer);
  }
  EXPECT_TRUE(records_of(rt()->list_decisions()).empty());
  EXPECT_TRUE(records_of(rt()->list_receipts()).empty());
}

// Enforce is shown as "protect" and observe as "watch". While watching, the advisory carries the
// verdict enforcement would give, and it is null wherever the decision binds. A review url comes
// with every held or review-required write.
TEST_F(WriteAttempts, DispositionFollowsStatusAndStoredMode) {
  ASSERT_TRUE(rt()->set_mode("p-enforce", GatewayMode::kEnforce, "ops").has_value());
  ASSERT_TRUE(rt()->set_protected_classes("p-guarded", {"docs_write"}).has_value());
  const struct {
    const char* name;
    const char* project;
    const char* operation;
    const char* disposition;
    const char* operating_mode;
    Json advisory;
    bool review_url;
  } kCases[] = {
      {"allowed under enforcement", "p-enforce", "Read", "authorized", "protect", nullptr, false},
      {"allowed while observing", "p-observe", "Read", "observed", "watch", "ALLOW", false},
      {"observed docs write", "p-observe", "Write", "observed", "watch", "REVIEW_REQUIRED", true},
      {"held under enforcement", "p-enforce", "Write", "held_for_review", "protect", nullptr, true},
      {"protected class while observing", "p-guarded", "Write", "held_for_review", "watch", nullptr,
       true},
      {"blocked", "p-enforce", "deploy", "blocked", "protect", nullptr, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json arguments = Json::object();
    arguments["file_path"] = "docs/README.md";
    Json payload = Json::object();
    payload["arguments"] = arguments;
    payload["project_id"] = c.project;
    const Json answer = post("claude_hook", c.operation, payload);
    const std::string attempt_id = answer.at("attempt_id").get<std::string>();
    EXPECT_TRUE(attempt_id.starts_with("attempt-")) << attempt_id;
    // "attempt-" is 8 characters, followed by 36 more.
    EXPECT_EQ(attempt_id.size(), 8u + 36u);
    EXPECT_EQ(answer.at("disposition"), c.disposition);
    EXPECT_EQ(answer.at("operating_mode"), c.operating_mode);
    EXPECT_EQ(answer.at("lane").at("advisory"), c.advisory);
    EXPECT_EQ(answer.at("review").at("url").is_string(), c.review_url);
    EXPECT_EQ(answer.at("github_check"), nullptr);

    // The rest of the answer is the stored decision's.
    auto stored = rt()->store().get_json(store::Table::kDecisions, attempt_id);
    ASSERT_TRUE(stored.has_value() && stored->has_value());
    auto decision = records::GatewayDecision::from_json(**stored);
    ASSERT_TRUE(decision.has_value());
    EXPECT_EQ(answer.at("executed"), decision->executed);
    EXPECT_EQ(answer.at("reason"), decision->reason);
    EXPECT_EQ(answer.at("receipt"), Json({{"digest", decision->receipt.receipt_digest}}));
    EXPECT_EQ(answer.at("lane").at("authority_state"),
              std::string(decision->autonomy_state.name()));
    EXPECT_EQ(answer.at("lane").at("project"), decision->skill_id);
    auto envelope = rt()->envelope(attempt_id);
    ASSERT_TRUE(envelope.has_value());
    EXPECT_EQ(answer.at("lane").at("class"), std::string(envelope->action_class.name()));
    EXPECT_EQ(answer.size(), 10u);
  }
}

// A mark sets aside the folder watch's record of the same file: only a call whose tool runs
// leaves one. The heartbeat stands for every call, also one that fails.
TEST_F(WriteAttempts, OnlyACallWhoseToolRunsMarksItsFiles) {
  ASSERT_TRUE(rt()->set_mode("p-enforce", GatewayMode::kEnforce, "ops").has_value());
  // The mode of p-unreadable is written as raw meta text, not through set_mode. Reading it fails,
  // and the call answers 400.
  ASSERT_TRUE(rt()->store().set_meta("mode:p-unreadable", "Enforce").has_value());
  const struct {
    const char* name;
    const char* origin;
    const char* project;
    const char* operation;
    const char* file;
    int status;
    const char* disposition;  // of a 200 answer
    bool marks;
  } kCases[] = {
      {"observed", "claude_hook", "p-observe", "Edit", "observed.md", 200, "observed", true},
      {"authorized read: a read marks nothing", "claude_hook", "p-enforce", "Read", "authorized.md",
       200, "authorized", false},
      {"held", "claude_hook", "p-enforce", "Edit", ".github/workflows/held.yml", 200,
       "held_for_review", false},
      {"held cursor call", "cursor_hook", "p-enforce", "create_or_update_file",
       ".github/workflows/cursor.yml", 200, "held_for_review", false},
      {"blocked", "claude_hook", "p-enforce", "Edit", ".env", 200, "blocked", false},
      {"refused: the room's mode does not read", "claude_hook", "p-unreadable", "Edit",
       "refused.md", 400, nullptr, false},
  };
  // Only the observed Edit leaves a mark. A read, a hold, a block or a refusal leaves none, but
  // every row leaves its origin's heartbeat.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Json payload = Json::object();
    payload["arguments"] = Json::object({{"file_path", c.file}});
    payload["project_id"] = c.project;
    const Json answer = post(c.origin, c.operation, payload, c.status);
    if (c.disposition) {
      EXPECT_EQ(answer.at("disposition"), c.disposition);
    }
    EXPECT_EQ(meta(std::string("hook_write:") + c.file).has_value(), c.marks);
    EXPECT_TRUE(rt()->capture().connector_heartbeat(c.origin).has_value());
  }
}

// A decision that fails leaves nothing of its call but the heartbeat.
TEST_F(WriteAttempts, EvaluationFailureAnswers400AndMarksNothing) {
  // Refuses every decision whose attempt_id matches "attempt-%", so any generated attempt fails to
  // store.
  runtime::testing::refuse_writes(db(), "decisions", "attempt_id", "attempt-%");
  Json arguments = Json::object();
  arguments["file_path"] = "notes.md";
  Json payload = Json::object();
  payload["arguments"] = arguments;
  // The store's refusal text comes back as a 400. No mark is left, but the heartbeat written
  // before the decision stays.
  EXPECT_EQ(post("cursor_hook", "Write", payload, 400),
            Json({{"error", runtime::testing::kRefusedText}}));
  EXPECT_FALSE(meta("hook_write:notes.md").has_value());
  EXPECT_TRUE(rt()->capture().connector_heartbeat("cursor_hook").has_value());
}

TEST_F(WriteAttempts, DecisionCheckRunOnlyWhenTheSwitchIsOn) {
  github::testing::GithubFake fake;
  testing::install_repo(fake, "acme/app");
  // Counts POSTs to the check-runs endpoint, so each round compares the count after its call with
  // the count before it.
  const auto check_posts = [&] {
    int count = 0;
    for (const auto& request : fake.requests()) {
      if (request.method == "POST" && request.path == "/repos/acme/app/check-runs") ++count;
    }
    return count;
  };
  const Json payload = parse_json(
      R"({"arguments": {"path": "README.md", "repo": "acme/app",
          "head_sha": "0123456789abcdef0123456789abcdef01234567"}})");
  for (const bool published : {true, false}) {
    SCOPED_TRACE(published ? "on" : "off");
    // The same cursor read, with check publication on and then off. It posts one check run and
    // answers with a github_check object only when on.
    reconfigure(testing::github_settings(fake, /*app=*/true, /*checks=*/published));
    const int before = check_posts();
    const Json answer = post("cursor_hook", "Read", payload);
    EXPECT_EQ(check_posts() - before, published ? 1 : 0);
    EXPECT_EQ(answer.at("github_check").is_object(), published)
        << canonical::to_compact_json(answer);
  }
  // A failed publication leaves github_check null; the answer is still 200.
  reconfigure(testing::github_settings(fake));
  // With the fake's default settings, the check-runs endpoint answers 500. The read still answers
  // 200, with github_check null.
  fake.set_answer("POST", "/repos/acme/app/check-runs",
                  github::testing::FakeAnswer::status_only(500));
  EXPECT_EQ(post("cursor_hook", "Read", payload).at("github_check"), nullptr);
}

}  // namespace
}  // namespace quor::api
