// The agent hooks of README.md, taken from the README itself and run against the real gateway
// the way an agent runs them: the hook's event on standard input, its verdict in its exit
// status (Claude Code) or on standard output (Cursor). A README whose hooks stop working, or
// that loses them, fails here.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/gateway_process.h"
#include "support/git_repo.h"
#include "support/github_fake.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/process.h"

namespace quor::test_support {
namespace {

// The fenced "sh" blocks of the README that are whole scripts ("#!/bin/sh" first).
std::vector<std::string> readme_scripts() {
  std::ifstream in(QUOR_README);
  std::vector<std::string> scripts;
  std::string line;
  std::string block;
  bool inside = false;
  while (std::getline(in, line)) {
    if (!inside && line == "```sh") {
      inside = true;
      block.clear();
    } else if (inside && line == "```") {
      inside = false;
      if (block.starts_with("#!/bin/sh\n")) scripts.push_back(block);
    } else if (inside) {
      block += line + "\n";
    }
  }
  return scripts;
}

// The one script of the README that posts with `origin`.
std::string hook_for(const std::string& origin) {
  std::string found;
  for (const std::string& script : readme_scripts()) {
    if (script.find("origin: \"" + origin + "\"") == std::string::npos) continue;
    EXPECT_TRUE(found.empty()) << "two README hooks post as " << origin;
    found = script;
  }
  return found;
}

// Both README hooks saved as scripts in a folder of their own.
struct SavedHooks {
  test_support::TempFolder dir;
  std::filesystem::path claude = save("claude-hook", "claude_hook");
  std::filesystem::path cursor = save("cursor-hook", "cursor_hook");

  std::filesystem::path save(const char* name, const char* origin) const {
    const std::filesystem::path script = std::filesystem::path(dir.path()) / name;
    std::ofstream(script) << hook_for(origin);
    return script;
  }
};

// Stands in for the gateway: answers every call "observed" and keeps what it was sent.
struct RecordingGateway : github::testing::GithubFake {
  RecordingGateway() {
    set_peer_checked(false);
    set_answer("POST", "/v1/write-attempts",
               github::testing::FakeAnswer::json(200, {{"disposition", "observed"}}));
  }
};

struct HookRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The hook's settings; a variable absent here is unset for the hook.
using HookEnv = std::map<std::string, std::string>;

// Runs `script` with `event` on its standard input, as the agent would; an agent's client ends
// it after `limit`.
HookRun run_hook(const std::filesystem::path& script, const std::string& event,
                 const HookEnv& settings, std::chrono::milliseconds limit = util::kProcessTimeout) {
  util::ProcessSpec spec;
  spec.timeout = limit;
  spec.argv = {"/bin/sh", "-c",
               "unset QUOR_GATEWAY QUOR_HOOK_TIMEOUT ZOLT_PROJECT_ID ZOLT_PROJECT_REPO; "
               "for v in $HOOK_SETTINGS; do export \"$v=$(printenv \"HOOK_$v\")\"; done; "
               "printf '%s' \"$HOOK_EVENT\" | /bin/sh \"$0\"",
               script.string()};
  spec.extra_env = {{"HOOK_EVENT", event}};
  std::string names;
  for (const auto& [name, value] : settings) {
    names += name + " ";
    spec.extra_env.emplace_back("HOOK_" + name, value);
  }
  spec.extra_env.emplace_back("HOOK_SETTINGS", names);
  const auto done = util::run_process(spec);
  if (!done) {
    ADD_FAILURE() << done.error();
    return {};
  }
  EXPECT_FALSE(done->timed_out) << "the hook ran past its client's limit";
  return {done->exit_code.value_or(-1), done->out, done->err};
}

// The settings the tests below run the hooks with.
HookEnv in_room(const std::string& gateway) {
  return {{"QUOR_GATEWAY", gateway}, {"ZOLT_PROJECT_ID", "readme-room"}, {"ZOLT_PROJECT_REPO", ""}};
}

using test_support::contains;

// What both hooks tell the agent after a hold.
constexpr std::string_view kHeldAdvice =
    "It has not run. Trying it again is a new attempt, held again: do not retry; tell the user it "
    "waits for their review. Approving a GitHub write (one that names a repository) makes it on "
    "GitHub. Approving a local one only records it: it runs when tried again after its class is "
    "no longer held in this room (its lane authorised in Lanes, or the room no longer protecting "
    "it).";

class ReadmeHooks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gateway_.wait_ready()) << gateway_.err();
    base_ = "http://127.0.0.1:" + std::to_string(gateway_.port());
    // The room stays in Observe; protecting these classes enforces them there.
    const auto protect =
        fetch(gateway_.port(), "POST", "/api/protect/classes", {"Content-Type: application/json"},
              R"({"classes":["business_logic","delete_or_transfer_repo","secret_change",)"
              R"("shell_exec"],"operator_id":"ops","project_id":"readme-room"})");
    ASSERT_TRUE(protect);
    ASSERT_EQ(protect->status, 200) << protect->body;
    closed_ = "http://127.0.0.1:" + std::to_string(free_port());
  }

  std::filesystem::path save(const std::string& name, const std::string& script) {
    const std::filesystem::path path = gateway_.dir() / name;
    std::ofstream(path) << script;
    return path;
  }

  // The payload the gateway holds for the attempt a review link names.
  std::string held_payload(const std::string& text) {
    const size_t at = text.find("/reviews/");
    if (at == std::string::npos) return "";
    const size_t start = at + std::string("/reviews/").size();
    const size_t end = text.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789-", start);
    const std::string id = text.substr(start, end - start);
    const auto answer = fetch(gateway_.port(), "GET", "/api/reviews/" + id + "/payload");
    return answer && answer->status == 200 ? answer->body : "";
  }

  GatewayProcess gateway_{QUOR_GATEWAY_BINARY, {}, {}};
  std::string base_;
  std::string closed_;  // where nothing listens
};

TEST_F(ReadmeHooks, ClaudeHookLetsRunHoldsAndBlocks) {
  const std::string script = hook_for("claude_hook");
  ASSERT_FALSE(script.empty()) << "README.md has no Claude hook script";
  const auto hook = save("claude-hook", script);
  const auto event = [](const std::string& tool, const std::string& input) {
    return R"({"session_id":"s1","hook_event_name":"PreToolUse","cwd":"/work/app","tool_name":")" +
           tool + R"(","tool_input":)" + input + "}";
  };

  const struct {
    const char* name;
    std::string event;
    int status;
    std::string err;  // a part of standard error; empty: nothing there
  } kCases[] = {
      {"a read runs", event("Read", R"({"file_path":"README.md"})"), 0, ""},
      {"a tool the gateway does not know runs in an observed room",
       event("WebFetch", R"({"url":"https://example.com"})"), 0, ""},
      {"a business-logic write waits for review",
       event("Write", R"({"file_path":"src/payments/refunds.py","content":"FEE = 0.029\n"})"), 2,
       "Held for human review: " + base_ + "/reviews/attempt-"},
      {"a shell command waits for review", event("Bash", R"({"command":"make deploy"})"), 2,
       "Held for human review: "},
      {"a secrets file is blocked",
       event("Write", R"({"file_path":"config/.env.production","content":"KEY=1\n"})"), 2,
       "Blocked by policy: Secrets to config/.env.production."},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HookRun run = run_hook(hook, c.event, in_room(base_));
    EXPECT_EQ(run.status, c.status) << run.err;
    if (c.err.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_TRUE(contains(run.err, c.err)) << run.err;
    }
    EXPECT_EQ(run.out, "");
  }
  // The held write is the tool's own input, in the hook's room.
  const HookRun held = run_hook(
      hook, event("Write", R"({"file_path":"src/payments/payouts.py","content":"BATCH = 500\n"})"),
      in_room(base_));
  // No advice to retry: a retry is a new attempt, held again.
  EXPECT_TRUE(held.err.ends_with(".\n" + std::string(kHeldAdvice) + "\n")) << held.err;
  const std::string payload = held_payload(held.err);
  EXPECT_TRUE(contains(payload, "src/payments/payouts.py")) << held.err << payload;
  EXPECT_TRUE(contains(payload, "BATCH = 500")) << payload;
  EXPECT_TRUE(contains(payload, "readme-room")) << payload;

  const HookRun unreachable =
      run_hook(hook, event("Read", R"({"file_path":"a"})"), in_room(closed_));
  EXPECT_EQ(unreachable.status, 2);
  EXPECT_TRUE(contains(unreachable.err, "cannot be reached")) << unreachable.err;
}

TEST_F(ReadmeHooks, CursorHookAnswersCursorWithAPermission) {
  const std::string script = hook_for("cursor_hook");
  ASSERT_FALSE(script.empty()) << "README.md has no Cursor hook script";
  const auto hook = save("cursor-hook", script);
  const auto shell = [](const std::string& command) {
    return R"({"hook_event_name":"beforeShellExecution","cwd":"/work/app","command":")" + command +
           R"("})";
  };
  const std::string unknown_tool =
      R"({"hook_event_name":"beforeMCPExecution","tool_name":"fetch_weather",)"
      R"("tool_input":"{\"city\":\"Oslo\"}"})";

  const struct {
    const char* name;
    std::string event;
    std::string gateway;
    std::string answer;  // the start of Cursor's answer
  } kCases[] = {
      {"a read through an MCP tool runs",
       R"({"hook_event_name":"beforeMCPExecution","tool_name":"get_file_contents",)"
       R"("tool_input":"{\"path\":\"README.md\"}"})",
       base_, R"({"permission":"allow"})"},
      {"a shell command waits for review", shell("ls -la"), base_,
       R"({"permission":"deny","userMessage":"Held for human review: )" + base_ +
           "/reviews/attempt-"},
      {"deleting the repository is refused",
       R"({"hook_event_name":"beforeMCPExecution","tool_name":"delete_repository",)"
       R"("tool_input":{"owner":"acme","repo":"app"}})",
       base_, R"({"permission":"deny","userMessage":"Refused by Zoltware: Delete/transfer repo)"},
      {"an unknown MCP tool is refused with the gateway's text", unknown_tool, base_,
       R"({"permission":"deny","userMessage":"Refused by Zoltware: unknown tool: fetch_weather)"},
      {"no gateway", shell("ls"), closed_,
       R"({"permission":"deny","userMessage":"Refused by Zoltware: the Zoltware gateway cannot )"
       R"(be reached"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HookRun run = run_hook(hook, c.event, in_room(c.gateway));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(run.out.starts_with(c.answer)) << run.out << run.err;
    EXPECT_TRUE(run.out.ends_with("}\n")) << run.out;
  }
  const HookRun held = run_hook(hook, shell("make deploy"), in_room(base_));
  EXPECT_TRUE(held.out.ends_with(R"(","agentMessage":")" + std::string(kHeldAdvice) + "\"}\n"))
      << held.out;
}

// Both hooks fail closed: a call runs only on a decision that allows it. An address ending in
// "/" still reaches the gateway; one with a path (answered 404 with no body), a body that is
// empty or not JSON, an error status and a gateway that is down each refuse the call with a
// reason naming what came back, and Cursor always gets exactly one JSON answer.
TEST_F(ReadmeHooks, BothHooksRefuseEveryAnswerThatIsNoDecision) {
  github::testing::GithubFake stand_in;  // answers as a gateway behind a broken proxy would
  stand_in.set_peer_checked(false);
  stand_in.set_answer("POST", "/empty/v1/write-attempts", {200, {}, ""});
  stand_in.set_answer("POST", "/html/v1/write-attempts", github::testing::FakeAnswer::non_json());
  stand_in.set_answer(
      "POST", "/error/v1/write-attempts",
      github::testing::FakeAnswer::json(503, {{"error", "the store cannot be reached"}}));
  // An allowing decision with something else around it, or not as an object.
  const std::map<std::string, std::string> not_one_object = {
      {"/trailing", R"({"disposition":"authorized"}<script>x</script>)"},
      {"/two", R"({"disposition":"observed"} {"disposition":"observed"})"},
      {"/array", R"([{"disposition":"authorized"}])"},
      {"/string", R"("authorized")"},
  };
  for (const auto& [path, body] : not_one_object) {
    stand_in.set_answer("POST", path + "/v1/write-attempts",
                        {200, {{"Content-Type", "application/json"}}, body});
  }
  const auto claude = save("claude-hook", hook_for("claude_hook"));
  const auto cursor = save("cursor-hook", hook_for("cursor_hook"));
  const std::string claude_read =
      R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"a"}})";
  const std::string cursor_read =
      R"({"hook_event_name":"beforeMCPExecution","tool_name":"get_file_contents",)"
      R"("tool_input":"{\"path\":\"README.md\"}"})";

  // What each hook says of a gateway that answered without a decision.
  const auto no_decision = [](const std::string& gateway, int status) {
    return "the gateway at " + gateway + " answered " + std::to_string(status) +
           " without a decision";
  };
  const auto claude_no_decision = [](const std::string& gateway, int status) {
    return "The Zoltware gateway at " + gateway + " answered " + std::to_string(status) +
           " without a decision.\n";
  };
  const std::string fake = stand_in.base_url();
  const struct {
    const char* name;
    std::string gateway;
    std::string claude_err;      // the end of standard error; empty: the call runs
    std::string cursor_refusal;  // after "Refused by Zoltware: "; empty: allowed
  } kCases[] = {
      {"an address ending in /", base_ + "/", "", ""},
      {"an address ending in //", base_ + "//", "", ""},
      {"an address with a path", base_ + "/zolt", claude_no_decision(base_ + "/zolt", 404),
       no_decision(base_ + "/zolt", 404)},
      {"an empty body", fake + "/empty", claude_no_decision(fake + "/empty", 200),
       no_decision(fake + "/empty", 200)},
      {"a body that is not JSON", fake + "/html/", claude_no_decision(fake + "/html", 200),
       no_decision(fake + "/html", 200)},
      {"one allowing object and then other text", fake + "/trailing",
       claude_no_decision(fake + "/trailing", 200), no_decision(fake + "/trailing", 200)},
      {"two allowing objects", fake + "/two", claude_no_decision(fake + "/two", 200),
       no_decision(fake + "/two", 200)},
      {"an array", fake + "/array", claude_no_decision(fake + "/array", 200),
       no_decision(fake + "/array", 200)},
      {"a string", fake + "/string", claude_no_decision(fake + "/string", 200),
       no_decision(fake + "/string", 200)},
      {"an error status", fake + "/error",
       "The Zoltware gateway at " + fake +
           "/error answered 503 without a decision: the store cannot be reached.\n",
       "the store cannot be reached (503)"},
      {"a gateway that is down", closed_,
       "The Zoltware gateway at " + closed_ + " cannot be reached.\n",
       "the Zoltware gateway cannot be reached"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const HookRun claude_run = run_hook(claude, claude_read, in_room(c.gateway));
    EXPECT_EQ(claude_run.status, c.claude_err.empty() ? 0 : 2) << claude_run.err;
    if (c.claude_err.empty()) {
      EXPECT_EQ(claude_run.err, "");
    } else {
      EXPECT_TRUE(claude_run.err.ends_with(c.claude_err)) << claude_run.err;
    }

    const HookRun cursor_run = run_hook(cursor, cursor_read, in_room(c.gateway));
    EXPECT_EQ(cursor_run.status, 0) << cursor_run.err;
    // Exactly one answer, one line.
    EXPECT_EQ(cursor_run.out, c.cursor_refusal.empty()
                                  ? std::string(R"({"permission":"allow"})") + "\n"
                                  : R"({"permission":"deny","userMessage":"Refused by Zoltware: )" +
                                        c.cursor_refusal + "\"}\n");
  }
}

// A tool input over the 2 MiB body limit is answered 413 before anything is decided or recorded,
// and both hooks refuse the call with that status.
TEST_F(ReadmeHooks, BothHooksRefuseAToolInputOverTheBodyLimit) {
  // Events of 3 MiB, made by jq in the hook's shell: the environment that carries the other
  // events takes at most 128 KiB a variable.
  const auto run_big = [&](const std::filesystem::path& script, const std::string& event) {
    util::ProcessSpec spec;
    spec.argv = {
        "/bin/sh", "-c",
        "unset QUOR_HOOK_TIMEOUT ZOLT_PROJECT_REPO; jq -nc \"$BIG_EVENT\" | /bin/sh \"$0\"",
        script.string()};
    spec.extra_env = {
        {"BIG_EVENT", event}, {"QUOR_GATEWAY", base_}, {"ZOLT_PROJECT_ID", "readme-room"}};
    const auto done = util::run_process(spec);
    EXPECT_TRUE(done) << (done ? "" : done.error());
    return done ? HookRun{done->exit_code.value_or(-1), done->out, done->err} : HookRun{};
  };
  const auto decisions = [&] {
    const auto evidence = fetch(gateway_.port(), "GET", "/api/evidence/export");
    EXPECT_TRUE(evidence && evidence->status == 200);
    return evidence && evidence->status == 200 ? parse(evidence->body).at("decisions").size()
                                               : size_t{0};
  };
  const size_t before = decisions();

  const HookRun claude =
      run_big(save("claude-hook", hook_for("claude_hook")),
              R"({hook_event_name: "PreToolUse", tool_name: "Write",)"
              R"( tool_input: {file_path: "docs/big.md", content: ("x" * 3145728)}})");
  EXPECT_EQ(claude.status, 2) << claude.err;
  EXPECT_EQ(claude.err, "The Zoltware gateway at " + base_ + " answered 413 without a decision.\n");
  EXPECT_EQ(claude.out, "");

  const HookRun cursor =
      run_big(save("cursor-hook", hook_for("cursor_hook")),
              R"({hook_event_name: "beforeMCPExecution", tool_name: "create_or_update_file",)"
              R"( tool_input: ({owner: "acme", repo: "app", path: "docs/big.md",)"
              R"( content: ("x" * 3145728)} | tojson)})");
  EXPECT_EQ(cursor.status, 0) << cursor.err;
  EXPECT_EQ(cursor.out,
            R"({"permission":"deny","userMessage":"Refused by Zoltware: the gateway at )" + base_ +
                R"( answered 413 without a decision"})" + "\n");

  EXPECT_EQ(decisions(), before);
}

// A gateway with Basic authentication answers a hook without credentials 401: both hooks say
// that authentication failed and how to mend it, and refuse the call.
TEST(ReadmeHooksAuthentication, A401IsReportedAsAnAuthenticationFailure) {
  GatewayProcess guarded(QUOR_GATEWAY_BINARY, {},
                         {{"QUOR_GATEWAY_USER", "ops"}, {"QUOR_GATEWAY_PASSWORD", "pw"}});
  ASSERT_TRUE(guarded.wait_ready()) << guarded.err();
  const HookEnv settings = {{"QUOR_GATEWAY", "http://127.0.0.1:" + std::to_string(guarded.port())}};
  const std::filesystem::path dir = guarded.dir();

  const std::filesystem::path claude = dir / "claude-hook";
  std::ofstream(claude) << hook_for("claude_hook");
  const HookRun claude_run = run_hook(
      claude,
      R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"a"}})",
      settings);
  EXPECT_EQ(claude_run.status, 2);
  EXPECT_EQ(claude_run.err,
            "The Zoltware gateway refused the hook: authentication failed (401). Add -u "
            "user:password to curl in this hook.\n");

  const std::filesystem::path cursor = dir / "cursor-hook";
  std::ofstream(cursor) << hook_for("cursor_hook");
  const HookRun cursor_run = run_hook(
      cursor, R"({"hook_event_name":"beforeShellExecution","cwd":"/w","command":"ls"})", settings);
  EXPECT_EQ(cursor_run.status, 0);
  EXPECT_EQ(cursor_run.out,
            R"({"permission":"deny","userMessage":"Refused by Zoltware: authentication failed )"
            R"((401): add -u user:password to curl in this hook"})"
            "\n");
}

// The hooks name a project and a repository only when they are configured: a blank project id
// is not "no project" to every reader.
TEST(ReadmeHooksSettings, ProjectAndRepositoryAreSentOnlyWhenSet) {
  RecordingGateway recorder;
  const SavedHooks hooks;
  const std::filesystem::path& claude = hooks.claude;
  const std::filesystem::path& cursor = hooks.cursor;

  const struct {
    const char* name;
    HookEnv settings;  // besides QUOR_GATEWAY
    std::string payload_keys;
  } kCases[] = {
      {"neither set", {}, "arguments"},
      {"both empty", {{"ZOLT_PROJECT_ID", ""}, {"ZOLT_PROJECT_REPO", ""}}, "arguments"},
      {"a project", {{"ZOLT_PROJECT_ID", "project-1"}}, "arguments,project_id"},
      {"both",
       {{"ZOLT_PROJECT_ID", "project-1"}, {"ZOLT_PROJECT_REPO", "acme/app"}},
       "arguments,project_id,repo"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    HookEnv settings = c.settings;
    settings["QUOR_GATEWAY"] = recorder.base_url();
    recorder.clear_requests();
    EXPECT_EQ(run_hook(claude,
                       R"({"hook_event_name":"PreToolUse","tool_name":"Read",)"
                       R"("tool_input":{"file_path":"a"}})",
                       settings)
                  .status,
              0);
    EXPECT_EQ(
        run_hook(cursor, R"({"hook_event_name":"beforeShellExecution","command":"ls"})", settings)
            .out,
        "{\"permission\":\"allow\"}\n");
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 2u);
    for (const auto& request : requests) {
      const canonical::Json payload = request.json_body().value("payload", canonical::Json());
      std::string keys;
      for (const auto& [key, value] : payload.items()) keys += (keys.empty() ? "" : ",") + key;
      EXPECT_EQ(keys, c.payload_keys) << request.body;
      EXPECT_EQ(payload.value("project_id", "project-1"), "project-1");
      EXPECT_EQ(payload.value("repo", "acme/app"), "acme/app");
    }
  }
}

// The agent's working folder goes with the call when its client gives one (Claude Code with
// every call, Cursor with shell commands): the gateway reads /proc/self/cwd against it.
TEST(ReadmeHooksSettings, TheWorkingFolderIsSentWhenTheClientGivesOne) {
  RecordingGateway recorder;
  const SavedHooks hooks;
  const std::filesystem::path& claude = hooks.claude;
  const std::filesystem::path& cursor = hooks.cursor;
  const std::string tool = R"("tool_name":"Write","tool_input":{"file_path":"a"})";
  const struct {
    const char* name;
    std::filesystem::path hook;
    std::string event;
    canonical::Json cwd;  // null: not sent
  } kCases[] = {
      {"Claude Code", claude, R"({"hook_event_name":"PreToolUse","cwd":"/work/app",)" + tool + "}",
       "/work/app"},
      {"Claude Code without one", claude, R"({"hook_event_name":"PreToolUse",)" + tool + "}",
       nullptr},
      {"Claude Code with one that is no text", claude,
       R"({"hook_event_name":"PreToolUse","cwd":7,)" + tool + "}", nullptr},
      {"Cursor shell", cursor,
       R"({"hook_event_name":"beforeShellExecution","cwd":"/work/app","command":"ls"})",
       "/work/app"},
      {"Cursor MCP (Cursor gives none)", cursor,
       R"({"hook_event_name":"beforeMCPExecution","tool_name":"write",)"
       R"("tool_input":"{\"path\":\"a\"}","workspace_roots":["/work/app"]})",
       nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    recorder.clear_requests();
    const HookRun run = run_hook(c.hook, c.event, {{"QUOR_GATEWAY", recorder.base_url()}});
    EXPECT_TRUE(run.status == 0 || run.out == "{\"permission\":\"allow\"}\n") << run.err;
    const auto requests = recorder.requests();
    ASSERT_EQ(requests.size(), 1u);
    const canonical::Json payload = requests[0].json_body().value("payload", canonical::Json());
    EXPECT_EQ(payload.value("cwd", canonical::Json()), c.cwd) << requests[0].body;
  }
}

// A loopback address that takes connections (the kernel completes them) and never answers.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size), 0);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A gateway that takes the connection and never answers (a stopped process, a network or proxy
// that hangs) refuses the call once the hook's time-out runs out, well before the agent's client
// would end the hook (which would let the call run). QUOR_HOOK_TIMEOUT keeps the wait short here;
// the README's default stays below the time-out it registers the Claude hook with.
TEST(ReadmeHooksTimeOut, AGatewayThatNeverAnswersRefusesTheCall) {
  const SilentListener silent;
  const std::string gateway = "http://127.0.0.1:" + std::to_string(silent.port());
  const HookEnv settings = {{"QUOR_GATEWAY", gateway}, {"QUOR_HOOK_TIMEOUT", "1"}};
  const SavedHooks hooks;
  const std::filesystem::path& claude = hooks.claude;
  const std::filesystem::path& cursor = hooks.cursor;

  // The client's own limit: the Claude registration's "timeout", in seconds.
  std::ifstream in(QUOR_README);
  const std::string readme((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t registered = readme.find(R"("command": "/usr/local/bin/quor-claude-hook",)");
  ASSERT_NE(registered, std::string::npos);
  const size_t field = readme.find(R"("timeout": )", registered);
  ASSERT_NE(field, std::string::npos);
  const int client_limit = std::stoi(readme.substr(field + std::string(R"("timeout": )").size()));
  for (const std::string& script : {hook_for("claude_hook"), hook_for("cursor_hook")}) {
    const size_t at = script.find("limit=${QUOR_HOOK_TIMEOUT:-");
    ASSERT_NE(at, std::string::npos);
    EXPECT_LT(std::stoi(script.substr(at + std::string("limit=${QUOR_HOOK_TIMEOUT:-").size())),
              client_limit);
  }
  const std::chrono::seconds limit(client_limit);

  const HookRun claude_run = run_hook(
      claude,
      R"({"hook_event_name":"PreToolUse","tool_name":"Write","tool_input":{"file_path":"a"}})",
      settings, limit);
  EXPECT_EQ(claude_run.status, 2);
  EXPECT_TRUE(claude_run.err.ends_with("The Zoltware gateway at " + gateway +
                                       " did not answer in time (time-out).\n"))
      << claude_run.err;

  const HookRun cursor_run =
      run_hook(cursor, R"({"hook_event_name":"beforeShellExecution","cwd":"/w","command":"ls"})",
               settings, limit);
  EXPECT_EQ(cursor_run.status, 0);
  EXPECT_EQ(cursor_run.out,
            "{\"permission\":\"deny\",\"userMessage\":\"Refused by Zoltware: the Zoltware "
            "gateway did not answer in time (time-out)\"}\n");
}

// QUOR_HOOK_TIMEOUT is a whole number of seconds from 1 to 25. Any other value is named on
// standard error and the default of 20 s is used instead: never no limit (curl's --max-time 0,
// or 1e9 s, waits on a silent gateway until the agent's client ends the hook, which lets the
// call run), never a value curl refuses (every call "cannot be reached") or too short to answer
// in. A curl first on PATH keeps the --max-time each hook passes; against the silent listener
// it adds a limit of 1 s (curl takes the last one), so that the refusal shows without the wait.
TEST(ReadmeHooksTimeOut, OnlyAWholeNumberOfSecondsFrom1To25IsTaken) {
  GatewayProcess gateway(QUOR_GATEWAY_BINARY, {}, {});
  ASSERT_TRUE(gateway.wait_ready()) << gateway.err();
  const SilentListener silent;
  const std::string live = "http://127.0.0.1:" + std::to_string(gateway.port());
  const std::string hung = "http://127.0.0.1:" + std::to_string(silent.port());
  test_support::TempFolder dir;
  const std::filesystem::path folder(dir.path());
  const std::filesystem::path claude = folder / "claude-hook";
  std::ofstream(claude) << hook_for("claude_hook");
  const std::filesystem::path cursor = folder / "cursor-hook";
  std::ofstream(cursor) << hook_for("cursor_hook");
  const std::filesystem::path passed = folder / "max-time";
  const std::filesystem::path wrapper = folder / "curl";
  std::ofstream(wrapper) << "#!/bin/sh\nprevious=\nfor arg in \"$@\"; do\n"
                            "  [ \"$previous\" = --max-time ] && printf '%s\\n' \"$arg\" > '"
                         << passed.string()
                         << "'\n  previous=$arg\ndone\n"
                            "[ -n \"$SHORTEN_WAIT\" ] && set -- \"$@\" --max-time 1\n"
                            "exec /usr/bin/curl \"$@\"\n";
  std::filesystem::permissions(wrapper, std::filesystem::perms::owner_all);
  const auto limit_passed = [&] {
    std::ifstream in(passed);
    std::string value;
    std::getline(in, value);
    std::filesystem::remove(passed);
    return value;
  };
  const std::string claude_read =
      R"({"hook_event_name":"PreToolUse","tool_name":"Read","tool_input":{"file_path":"a"}})";
  const std::string cursor_read =
      R"({"hook_event_name":"beforeMCPExecution","tool_name":"get_file_contents",)"
      R"("tool_input":"{\"path\":\"README.md\"}"})";

  const struct {
    std::string value;
    std::string limit;  // the --max-time curl gets
    bool named;         // the value is named on standard error
    bool silent_too;    // also run against the listener that never answers
  } kCases[] = {
      {"0", "20", true, true},    {"1e9", "20", true, true}, {"abc", "20", true, true},
      {"-1", "20", true, true},   {"2x", "20", true, false}, {"0.001", "20", true, false},
      {"26", "20", true, false},  {"", "20", false, false},  {"1", "1", false, false},
      {"25", "25", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE("QUOR_HOOK_TIMEOUT=" + c.value);
    const std::string warning =
        c.named ? "QUOR_HOOK_TIMEOUT=" + c.value +
                      " is not a whole number of seconds from 1 to 25; the hook waits 20 s.\n"
                : "";
    HookEnv settings = {{"QUOR_GATEWAY", live},
                        {"QUOR_HOOK_TIMEOUT", c.value},
                        {"PATH", folder.string() + ":" + std::getenv("PATH")}};

    const HookRun claude_run = run_hook(claude, claude_read, settings);
    EXPECT_EQ(claude_run.status, 0) << claude_run.err;
    EXPECT_EQ(claude_run.err, warning);
    EXPECT_EQ(limit_passed(), c.limit);
    const HookRun cursor_run = run_hook(cursor, cursor_read, settings);
    EXPECT_EQ(cursor_run.out, "{\"permission\":\"allow\"}\n");
    EXPECT_EQ(cursor_run.err, warning);  // never in Cursor's answer
    EXPECT_EQ(limit_passed(), c.limit);
    if (!c.silent_too) continue;

    settings["QUOR_GATEWAY"] = hung;
    settings["SHORTEN_WAIT"] = "1";
    const HookRun claude_hung = run_hook(claude, claude_read, settings);
    EXPECT_EQ(claude_hung.status, 2);
    // curl's own line comes between.
    EXPECT_TRUE(claude_hung.err.starts_with(warning)) << claude_hung.err;
    EXPECT_TRUE(claude_hung.err.ends_with("The Zoltware gateway at " + hung +
                                          " did not answer in time (time-out).\n"))
        << claude_hung.err;
    EXPECT_EQ(limit_passed(), "20");
    const HookRun cursor_hung = run_hook(cursor, cursor_read, settings);
    EXPECT_EQ(cursor_hung.out,
              "{\"permission\":\"deny\",\"userMessage\":\"Refused by Zoltware: the Zoltware "
              "gateway did not answer in time (time-out)\"}\n");
    EXPECT_TRUE(cursor_hung.err.starts_with(warning)) << cursor_hung.err;
    EXPECT_EQ(limit_passed(), "20");
  }
}

// The same with the real curl and the whole default wait: a limit of 0 does not leave the hooks
// waiting on a silent gateway until the agent's client ends them.
TEST(ReadmeHooksTimeOut, ALimitOfZeroStillEndsTheWaitOnASilentGateway) {
  const SilentListener silent;
  const std::string gateway = "http://127.0.0.1:" + std::to_string(silent.port());
  const HookEnv settings = {{"QUOR_GATEWAY", gateway}, {"QUOR_HOOK_TIMEOUT", "0"}};
  const SavedHooks hooks;
  const std::filesystem::path& claude = hooks.claude;
  const std::filesystem::path& cursor = hooks.cursor;
  const std::chrono::seconds client_limit(30);  // the README's Claude registration

  // Both at once: each waits the whole default limit.
  const auto started = std::chrono::steady_clock::now();
  auto claude_run = std::async(std::launch::async, [&] {
    return run_hook(claude,
                    R"({"hook_event_name":"PreToolUse","tool_name":"Write",)"
                    R"("tool_input":{"file_path":"a"}})",
                    settings, client_limit);
  });
  auto cursor_run = std::async(std::launch::async, [&] {
    return run_hook(cursor, R"({"hook_event_name":"beforeShellExecution","command":"ls"})",
                    settings, client_limit);
  });
  const HookRun claude_done = claude_run.get();
  const HookRun cursor_done = cursor_run.get();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(19));
  EXPECT_EQ(claude_done.status, 2);
  EXPECT_TRUE(claude_done.err.ends_with(" did not answer in time (time-out).\n"))
      << claude_done.err;
  EXPECT_EQ(cursor_done.out,
            "{\"permission\":\"deny\",\"userMessage\":\"Refused by Zoltware: the Zoltware "
            "gateway did not answer in time (time-out)\"}\n");
}

}  // namespace
}  // namespace quor::test_support
