// Creating projects and attaching agents, through the real gateway binary.

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/project_routes_testing.h"
#include "canonical/json_writer.h"
#include "support/git_repo.h"

namespace quor::api::testing {
namespace {

// Marks a step expected to create a new project; any other value indexes an earlier step.
constexpr int kNew = -1;

class ProjectCreation : public ProjectRoutes {
 protected:
  // A temporary folder handed to the gateway as QUOR_WATCH_DIR; the workspace project's repo
  // becomes its path.
  test_support::TempFolder watched_;
};

// One gateway runs all steps in order, because repeats are answered from projects that earlier
// steps created.
TEST_F(ProjectCreation, CasesInOrderAgainstOneGateway) {
  start(Credential::kNone, {{"QUOR_WATCH_DIR", watched_.path()}});
  struct Step {
    const char* name;
    std::string body;
    int status = 200;
    std::string error;   // the answer's error text, for a refusal
    int same_as = kNew;  // the step whose project is answered unchanged, or kNew
    std::string kind = {};
    std::string project_name = {};
    std::string repo = {};
    std::vector<std::string> agents = {};
  };
  const std::string room = "computer_use";
  // The indices used in same_as are 0 (acme/api), 13 (room Checkout), 16 (room acme/room) and 18
  // (workspace); a repeat ignores the new name and agents. For GitHub, unknown agents and the
  // empty entry are dropped, while a room keeps every entry trimmed and lower-cased, blanks
  // included.
  const std::vector<Step> steps = {
      {"repo trimmed",
       R"({"kind": "github", "repo": "  acme/api\t"})",
       200,
       "",
       kNew,
       "github",
       "acme/api",
       "acme/api",
       {}},
      {"a repeat answers the first unchanged",
       R"({"kind": "github", "repo": "acme/api", "name": "API", "agents": ["claude"]})", 200, "",
       0},
      {"agents filtered, order and repeats kept",
       R"({"kind": "github", "repo": "acme/web", "agents": [" Cursor", "codex", "gpt-5", "cursor", ""]})",
       200,
       "",
       kNew,
       "github",
       "acme/web",
       "acme/web",
       {"cursor", "codex", "cursor"}},
      {"a name that is not blank",
       R"({"kind": "github", "repo": "acme/docs", "name": " Docs "})",
       200,
       "",
       kNew,
       "github",
       "Docs",
       "acme/docs",
       {}},
      {"a blank name",
       R"({"kind": "github", "repo": "acme/blank", "name": "  "})",
       200,
       "",
       kNew,
       "github",
       "acme/blank",
       "acme/blank",
       {}},
      {"kind GitHub",
       R"({"kind": "GitHub", "repo": "acme/cap"})",
       200,
       "",
       kNew,
       "github",
       "acme/cap",
       "acme/cap",
       {}},
      {"any other kind",
       R"({"kind": "", "repo": "acme/other"})",
       200,
       "",
       kNew,
       "github",
       "acme/other",
       "acme/other",
       {}},
      {"a repo not owner/name is stored as sent",
       R"({"kind": "github", "repo": "a/../../user"})",
       200,
       "",
       kNew,
       "github",
       "a/../../user",
       "a/../../user",
       {}},
      {"no repo", R"({"kind": "github", "name": "x"})", 400, "Pick a GitHub repository."},
      {"a blank repo", R"({"kind": "github", "repo": " \n "})", 400, "Pick a GitHub repository."},
      {"kind Workspace is not the workspace", R"({"kind": "Workspace"})", 400,
       "Pick a GitHub repository."},
      {"a room without a name", R"({"kind": "computer_use", "repo": "acme/x"})", 400,
       "Name this computer-use room."},
      {"a room with a blank name", R"({"kind": "computer_use", "name": "\t "})", 400,
       "Name this computer-use room."},
      {"a room",
       R"({"kind": "computer_use", "name": " Checkout ", "agents": [" Claude ", "  ", "X"]})",
       200,
       "",
       kNew,
       room,
       "Checkout",
       "Checkout",
       {"claude", "", "x"}},
      {"the room again", R"({"kind": "computer_use", "name": "Checkout", "agents": ["codex"]})",
       200, "", 13},
      {"a name in another letter case is another room",
       R"({"kind": "computer_use", "name": "checkout"})",
       200,
       "",
       kNew,
       room,
       "checkout",
       "checkout",
       {}},
      {"a room named like a repository",
       R"({"kind": "computer_use", "name": "acme/room"})",
       200,
       "",
       kNew,
       room,
       "acme/room",
       "acme/room",
       {}},
      {"a GitHub request for it answers the room", R"({"kind": "github", "repo": "acme/room"})",
       200, "", 16},
      {"the workspace",
       R"({"kind": "workspace", "name": "Mine", "repo": "acme/x", "agents": ["codex"]})",
       200,
       "",
       kNew,
       "workspace",
       "This computer",
       watched_.path(),
       {}},
      {"the workspace again", R"({"kind": "workspace"})", 200, "", 18},
      {"a body that is not the record", R"({"repo": "acme/api"})", 422,
       ""},  // refused before the handler
  };

  // Every body is kept by step index so a repeat can be compared byte for byte; created gathers
  // new project ids.
  std::vector<std::string> bodies;
  std::set<std::string> created;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const ClientResponse response = post("/api/projects", step.body);
    bodies.push_back(response.body);
    // ASSERT ends the test on a wrong status, since later steps rely on earlier ones.
    ASSERT_EQ(response.status, step.status) << response.body;
    // The 422 body is the deserializer's plain text, not JSON, so it is checked before any parse.
    if (step.status == 422) {
      EXPECT_EQ(response.body,
                "Failed to deserialize the JSON body into the target type: missing field `kind` "
                "at line 1 column 20");
      continue;
    }
    const Json answer = parse_body(response.body);
    if (step.status != 200) {
      EXPECT_EQ(answer, Json({{"error", step.error}}));
      continue;
    }
    if (step.same_as != kNew) {
      // Byte equality with the earlier answer means the repeat changed nothing stored.
      EXPECT_EQ(response.body, bodies[static_cast<size_t>(step.same_as)]);
      continue;
    }
    // The untyped record: its sixteen keys in bytewise order, agents first, system last.
    EXPECT_EQ(response.body, canonical::to_compact_json(answer));
    EXPECT_TRUE(response.body.starts_with(R"({"agents":)"));
    EXPECT_EQ(answer.size(), 16u);
    // insert fails on an id already seen, which would mean a step expected to create a project
    // answered an existing one.
    EXPECT_TRUE(created.insert(answer.at("id").get<std::string>()).second);
    EXPECT_TRUE(answer.at("id").get<std::string>().starts_with("project-"));
    EXPECT_EQ(answer.at("kind"), step.kind);
    EXPECT_EQ(answer.at("name"), step.project_name);
    EXPECT_EQ(answer.at("repo"), step.repo);
    EXPECT_EQ(answer.at("agents"), Json(step.agents));
    // The workspace's system is "local"; every other kind keeps its own.
    EXPECT_EQ(answer.at("system"), step.kind == "workspace" ? "local" : step.kind);
    EXPECT_EQ(answer.at("skill_id"), "");
    EXPECT_EQ(answer.at("observing"), false);
    EXPECT_TRUE(answer.at("last_sync_at").is_null());
  }
  // Refusals and repeats store nothing, so there is one row per new id.
  EXPECT_EQ(project_rows(), created.size());
}

TEST_F(ProjectCreation, EightSimultaneousRequestsForOneRepoMakeOneProject) {
  start();
  constexpr int kClients = 8;
  // The eight clients wait until all have started, then post the same repo at once.
  std::vector<std::string> ids(kClients);
  std::atomic<int> ready{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ++ready;
      while (ready.load() < kClients) std::this_thread::yield();
      auto response = test_support::fetch(port_, "POST", "/api/projects", {kJsonHeader},
                                          R"({"kind": "github", "repo": "acme/race"})");
      // A failed request leaves its id empty, which the checks below catch.
      if (response && response->status == 200) {
        ids[static_cast<size_t>(i)] = parse_body(response->body).at("id").get<std::string>();
      }
    });
  }
  for (std::thread& client : clients) client.join();
  for (const std::string& id : ids) EXPECT_EQ(id, ids[0]);
  // Without this check, eight empty ids would count as equal.
  EXPECT_FALSE(ids[0].empty());
  EXPECT_EQ(project_rows(), 1u);
}

// A project row that does not read might be the project asked for: nothing is created.
TEST_F(ProjectCreation, AnUnreadableProjectRowCreatesNothing) {
  // An empty seed only opens a Runtime, which creates the schema, so the malformed row can be
  // inserted beside it.
  seed([](runtime::Runtime&) {});  // the schema
  sql(R"(INSERT INTO projects (id, json) VALUES ('project-bad', '{"id": 1}'))");
  start(Credential::kNone, {{"QUOR_WATCH_DIR", watched_.path()}});
  // Each kind of creation is refused, because the bad row might be the project asked for.
  for (const std::string body :
       {R"({"kind": "github", "repo": "acme/api"})", R"({"kind": "computer_use", "name": "Room"})",
        R"({"kind": "workspace"})"}) {
    SCOPED_TRACE(body);
    const ClientResponse response = post("/api/projects", body);
    EXPECT_EQ(response.status, 400);
    EXPECT_EQ(response.body, R"({"error":"unreadable row project-bad in `projects`"})");
  }
  // Only the bad row remains.
  EXPECT_EQ(project_rows(), 1u);
}

TEST_F(ProjectCreation, AttachingAgents) {
  start(Credential::kNone, {{"QUOR_WATCH_DIR", watched_.path()}});
  const std::string sorted =
      create(R"({"kind": "github", "repo": "a/1", "agents": ["codex", "cursor"]})");
  const std::string unsorted =
      create(R"({"kind": "github", "repo": "a/2", "agents": ["cursor", "codex"]})");
  const std::string repeats =
      create(R"({"kind": "github", "repo": "a/3", "agents": ["cursor", "codex", "cursor"]})");
  const std::string room = create(R"({"kind": "computer_use", "name": "R", "agents": ["x", ""]})");
  const std::string workspace = create(R"({"kind": "workspace"})");
  const std::string unknown = "project-unknown";
  const std::string kUnknownAgent = "agent must be cursor, codex, or claude";

  struct Case {
    const char* name;
    std::string id;
    std::string agent;
    std::vector<std::string> agents;  // the list afterwards
    std::string error = {};           // else this refusal
  };
  // Traced: [codex, cursor] plus claude sorts to [claude, codex, cursor]; cursor already in
  // [cursor, codex] leaves the list as it is; a repeat survives the sort; the room's empty entry
  // sorts first; an unknown agent is refused before the project is looked up.
  const Case cases[] = {
      {"trimmed, lower-cased, added and sorted", sorted, " Claude ", {"claude", "codex", "cursor"}},
      {"already there: the order stays", unsorted, "cursor", {"cursor", "codex"}},
      {"a repeat stays", repeats, "claude", {"claude", "codex", "cursor", "cursor"}},
      {"the empty text sorts first", room, "cursor", {"", "cursor", "x"}},
      {"the workspace accepts one", workspace, "CODEX", {"codex"}},
      {"an unknown agent", sorted, "gpt", {}, kUnknownAgent},
      {"a blank agent", sorted, "  ", {}, kUnknownAgent},
      {"an unknown agent is refused before the look-up", unknown, "gpt", {}, kUnknownAgent},
      {"an unknown project", unknown, "codex", {}, "no project " + unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = Json::object();
    body["agent"] = c.agent;
    const ClientResponse response =
        post("/api/projects/" + c.id + "/agents", canonical::to_compact_json(body));
    // A refusal is 400 with the case's error text.
    if (!c.error.empty()) {
      EXPECT_EQ(response.status, 400);
      EXPECT_EQ(parse_body(response.body), Json({{"error", c.error}}));
      continue;
    }
    ASSERT_EQ(response.status, 200) << response.body;
    const Json project = parse_body(response.body);
    EXPECT_EQ(project.at("id"), c.id);
    EXPECT_EQ(project.at("agents"), Json(c.agents));
    EXPECT_TRUE(response.body.starts_with(R"({"agents":)"));
    // Stored, not only answered.
    EXPECT_EQ(post_ok("/api/projects/" + c.id + "/observe").at("project").at("agents"),
              Json(c.agents));
  }
  // A body with "agents" and no "agent" is refused by the deserializer with 422.
  EXPECT_EQ(post("/api/projects/" + sorted + "/agents", R"({"agents": "codex"})").status, 422);
}

}  // namespace
}  // namespace quor::api::testing
