// attach_repo end to end: the connector process, real git cloning a local bare repository
// (reached through url.<base>.insteadOf, no network), and a fake of the gateway's project
// routes that records every request, answering itself or passing requests on to the real
// gateway binary.

#include "mcp/attach.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "mcp/connector_process.h"
#include "mcp/fake_gateway.h"
#include "mcp/gateway_client.h"
#include "support/gateway_process.h"
#include "support/http_client.h"
#include "support/text_testing.h"
#include "util/process.h"

namespace quor::mcp::testing {
namespace {

namespace fs = std::filesystem;

using test_support::parse;

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

const std::string kNeedsRepo(kAttachNeedsRepo);

FakeGateway::Options with_created_id(Json id) {
  FakeGateway::Options options;
  options.created_id = std::move(id);
  return options;
}

FakeGateway::Options requiring(std::string authorization) {
  FakeGateway::Options options;
  options.authorization = std::move(authorization);
  return options;
}

// The real gateway on a free port over a fresh database, without any GitHub credential (and
// with GitHub itself out of reach).
class RealGateway {
 public:
  RealGateway()
      : port_(test_support::free_port()),
        process_(
            QUOR_GATEWAY_BINARY, {},
            {{"PORT", std::to_string(port_)}, {"QUOR_GITHUB_TEST_BASE", "http://127.0.0.1:9"}}) {
    EXPECT_TRUE(process_.wait_ready(port_)) << process_.err();
  }
  uint16_t port() const { return port_; }

  // The stored project of a repository, as the gateway answers a repeated creation.
  Json project(const std::string& repo) const {
    auto answer =
        test_support::fetch(port_, "POST", "/api/projects", {"Content-Type: application/json"},
                            R"({"kind": "github", "repo": ")" + repo + R"("})");
    EXPECT_TRUE(answer && answer->status == 200);
    return answer ? parse(answer->body) : Json();
  }

 private:
  uint16_t port_;
  test_support::GatewayProcess process_;
};

// The fake in front of `real`: every request is the real gateway's; the fake records them.
FakeGateway::Options in_front_of(const RealGateway& real) {
  FakeGateway::Options options;
  options.upstream = real.port();
  return options;
}

class Attach : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/quor-attach-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "home");
    // One commit, published as the bare repository acme/api.git under remotes/.
    git({"init", "-q", "-b", "main", (root_ / "work").string()});
    std::ofstream(root_ / "work" / "README.md") << "hello\n";
    git({"-C", (root_ / "work").string(), "add", "README.md"});
    git({"-C", (root_ / "work").string(), "commit", "-q", "-m", "first"});
    git({"clone", "-q", "--bare", (root_ / "work").string(),
         (root_ / "remotes" / "acme" / "api.git").string()});
  }
  void TearDown() override { fs::remove_all(root_); }

  void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    util::ProcessSpec spec;
    spec.argv = std::move(args);
    spec.extra_env = {{"HOME", (root_ / "home").string()},
                      {"GIT_CONFIG_NOSYSTEM", "1"},
                      {"GIT_AUTHOR_NAME", "t"},
                      {"GIT_AUTHOR_EMAIL", "t@example.com"},
                      {"GIT_COMMITTER_NAME", "t"},
                      {"GIT_COMMITTER_EMAIL", "t@example.com"}};
    auto done = util::run_process(spec);
    ASSERT_TRUE(done && done->success()) << (done ? done->err : done.error());
  }

  // The connector's environment: GitHub's web URLs lead to the local remotes.
  Env env(const FakeGateway& gateway) const {
    return {{"PATH", "/usr/bin:/bin"},
            {"HOME", (root_ / "home").string()},
            {"QUOR_GATEWAY", gateway.base()},
            {"QUOR_REPOS_DIR", repos().string()},
            {"GIT_CONFIG_NOSYSTEM", "1"},
            {"GIT_CONFIG_COUNT", "1"},
            {"GIT_CONFIG_KEY_0", "url.file://" + (root_ / "remotes").string() + "/.insteadOf"},
            {"GIT_CONFIG_VALUE_0", "https://github.com/"}};
  }
  fs::path repos() const { return root_ / "repos"; }

  // One tools/call; its tool result.
  static Json call(ConnectorProcess& connector, const std::string& name,
                   const std::string& arguments) {
    static int id = 0;
    EXPECT_TRUE(connector.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
                               R"(,"method":"tools/call","params":{"name":")" + name +
                               R"(","arguments":)" + arguments + "}}\n"));
    const auto line = connector.read_line();
    EXPECT_TRUE(line.has_value()) << "no reply; stderr: " << connector.err();
    const Json reply = parse(line.value_or("null"));
    return reply.is_object() ? reply.at("result") : Json();
  }
  static std::string text(const Json& result) {
    return result.at("content").at(0).at("text").get<std::string>();
  }
  static bool is_error(const Json& result) { return result.contains("isError"); }

  // The payload of the last write attempt the fake received.
  static Json last_payload(const FakeGateway& gateway) {
    const auto requests = gateway.requests();
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->path == "/v1/write-attempts") return parse(it->body).at("payload");
    }
    return Json();
  }

  fs::path root_;
};

TEST_F(Attach, FirstCallClonesAndCreatesTheSecondDoesNeither) {
  RealGateway real;
  FakeGateway gateway(in_front_of(real));
  ConnectorProcess connector(QUOR_MCP_LAUNCHER, env(gateway));

  const Json first =
      call(connector, "attach_repo", R"({"repo": "https://github.com/acme/api.git"})");
  ASSERT_FALSE(is_error(first)) << text(first) << connector.err();
  ASSERT_EQ(gateway.project_ids().size(), 1u);
  const std::string id = gateway.project_ids()[0];
  const std::string folder = (repos() / "acme__api").string();
  EXPECT_EQ(text(first), "{\n  \"cloned\": true,\n  \"dashboard_url\": \"" + gateway.base() +
                             "?project=" + id + "\",\n  \"local_path\": \"" + folder +
                             "\",\n  \"observing\": true,\n  \"project_id\": \"" + id +
                             "\",\n  \"repo\": \"acme/api\"\n}");
  EXPECT_EQ(read_file(fs::path(folder) / "README.md"), "hello\n");

  // create, observe, in that order and in these shapes; the listing is never read
  const auto requests = gateway.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /api/projects");
  EXPECT_EQ(requests[0].body, R"({"kind":"github","name":"acme/api","repo":"acme/api"})");
  EXPECT_EQ(requests[0].content_type, "application/json");
  EXPECT_EQ(requests[1].method + " " + requests[1].path, "POST /api/projects/" + id + "/observe");
  EXPECT_EQ(requests[1].body, "");
  EXPECT_EQ(requests[1].content_type, std::nullopt);
  EXPECT_EQ(requests[1].authorization, std::nullopt);

  // Later calls without a repo carry the attached project.
  EXPECT_FALSE(is_error(call(connector, "open_pr", R"({"title": "x"})")));
  EXPECT_EQ(canonical::to_compact_json(last_payload(gateway)),
            R"({"project_id":")" + id + R"(","repo":"acme/api","title":"x"})");

  const Json second = call(connector, "attach_repo", R"({"repo": "acme/api"})");
  ASSERT_FALSE(is_error(second)) << text(second);
  EXPECT_EQ(parse(text(second)).at("cloned"), false);
  EXPECT_EQ(parse(text(second)).at("project_id"), id);
  // The repeated creation answered the stored project: the gateway still holds one.
  EXPECT_EQ(gateway.count("POST", "/api/projects"), 2u);
  EXPECT_EQ(gateway.count("GET", "/api/projects"), 0u);
  EXPECT_EQ(gateway.project_ids().size(), 1u);
  EXPECT_EQ(gateway.count("POST", "/api/projects/" + id + "/observe"), 2u);

  const ConnectorProcess::Ended ended = connector.finish();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.rest, "");

  // The gateway observed the project: without a GitHub credential its tree is not read.
  const Json stored = real.project("acme/api");
  EXPECT_EQ(stored.at("id"), id);
  EXPECT_EQ(stored.at("observing"), true);
  EXPECT_EQ(stored.at("skill_id"), "repo:acme/api");
  EXPECT_EQ(stored.at("classify_error"),
            "GitHub App or token is required to classify the repository tree.");
}

TEST_F(Attach, LocalPaths) {
  RealGateway real;
  FakeGateway gateway(in_front_of(real));
  ConnectorProcess connector(QUOR_MCP_LAUNCHER, env(gateway));
  fs::create_directories(root_ / "mine");
  std::ofstream(root_ / "a-file") << "x";

  // An existing folder is used as it is: nothing is cloned.
  const Json own =
      call(connector, "attach_repo",
           R"({"repo": "acme/api", "local_path": "  )" + (root_ / "mine").string() + R"( "})");
  ASSERT_FALSE(is_error(own)) << text(own);
  EXPECT_EQ(parse(text(own)).at("cloned"), false);
  EXPECT_EQ(parse(text(own)).at("local_path"), (root_ / "mine").string());
  EXPECT_FALSE(fs::exists(repos()));
  const std::string api_project = gateway.project_ids().at(0);

  // A file is refused after the project was made; the session keeps acme/api.
  const std::string file = (root_ / "a-file").string();
  const Json refused =
      call(connector, "attach_repo", R"({"repo": "acme/web", "local_path": ")" + file + R"("})");
  EXPECT_TRUE(is_error(refused));
  EXPECT_EQ(text(refused), file +
                               " is not a directory; pass an existing local clone as local_path, "
                               "or omit it to let Quor clone one.");
  EXPECT_EQ(gateway.project_ids().size(), 2u);
  EXPECT_EQ(gateway.count("POST", "/api/projects/" + gateway.project_ids()[1] + "/observe"), 0u);
  call(connector, "read_files", R"({"path": "a"})");
  EXPECT_EQ(last_payload(gateway).at("project_id"), api_project);
  EXPECT_EQ(last_payload(gateway).at("repo"), "acme/api");

  // A local_path of blanks counts as not given: the connector clones.
  const Json blank = call(connector, "attach_repo", R"({"repo": "acme/api", "local_path": "  "})");
  ASSERT_FALSE(is_error(blank)) << text(blank) << connector.err();
  EXPECT_EQ(parse(text(blank)).at("cloned"), true);
  EXPECT_TRUE(fs::is_directory(repos() / "acme__api" / ".git"));
}

TEST_F(Attach, UnusableRepoArgumentsMakeNothing) {
  FakeGateway gateway;
  Env with_session = env(gateway);
  with_session["ZOLT_PROJECT_REPO"] = "acme/api";
  with_session["ZOLT_PROJECT_ID"] = "project-0";
  ConnectorProcess connector(QUOR_MCP_LAUNCHER, with_session);
  for (const std::string arguments :
       {R"({})", R"({"repo": 7})", R"({"repo": "  "})", R"({"repo": ".."})", R"({"repo": "../x"})",
        R"({"repo": "a/.."})", R"({"repo": "a/b/c"})", R"({"repo": "acme"})",
        R"({"repo": "https://github.com/"})", R"({"repo": "a b/c"})", R"(null)"}) {
    SCOPED_TRACE(arguments);
    const Json result = call(connector, "attach_repo", arguments);
    EXPECT_TRUE(is_error(result));
    EXPECT_EQ(text(result), kNeedsRepo);
  }
  EXPECT_TRUE(gateway.requests().empty());
  EXPECT_FALSE(fs::exists(repos()));
  // The session is the environment's still.
  call(connector, "read_files", R"({})");
  EXPECT_EQ(canonical::to_compact_json(last_payload(gateway)),
            R"({"project_id":"project-0","repo":"acme/api"})");
}

TEST_F(Attach, TrailingSlashesAndOddProjectIds) {
  FakeGateway gateway(with_created_id(Json("p 1/x?")));
  Env slashed = env(gateway);
  slashed["QUOR_GATEWAY"] = gateway.base() + "//";
  ConnectorProcess connector(QUOR_MCP_LAUNCHER, slashed);
  const Json result = call(connector, "attach_repo", R"({"repo": "acme/api"})");
  ASSERT_FALSE(is_error(result)) << text(result) << connector.err();
  EXPECT_EQ(parse(text(result)).at("dashboard_url"), gateway.base() + "?project=p 1/x?");
  EXPECT_EQ(gateway.count("POST", "/api/projects"), 1u);
  // The id is one path segment, whatever it holds.
  EXPECT_EQ(gateway.count("POST", "/api/projects/p%201%2Fx%3F/observe"), 1u);
}

// A gateway whose listing no client may read whole (a long history) still attaches: the
// project comes from its creation, which answers the stored one for a known repository.
TEST_F(Attach, ALongHistoryDoesNotStopAttaching) {
  FakeGateway::Options options;
  options.oversized_listing = true;
  FakeGateway gateway(options);
  ConnectorProcess connector(QUOR_MCP_LAUNCHER, env(gateway));
  // The listing is indeed beyond the client's cap.
  const GatewayClient client(gateway.base(), std::nullopt);
  const auto listing = client.send("GET", "/api/projects", std::nullopt);
  ASSERT_FALSE(listing.has_value());
  EXPECT_TRUE(listing.error().ends_with(": the answer is larger than 33554432 bytes"))
      << listing.error();

  for (const bool first : {true, false}) {
    SCOPED_TRACE(first ? "first attach" : "second attach");
    const Json attached = call(connector, "attach_repo", R"({"repo": "acme/api"})");
    ASSERT_FALSE(is_error(attached)) << text(attached) << connector.err();
    ASSERT_EQ(gateway.project_ids().size(), 1u);
    EXPECT_EQ(parse(text(attached)).at("project_id"), gateway.project_ids()[0]);
    EXPECT_EQ(parse(text(attached)).at("cloned"), first);
  }
  EXPECT_EQ(gateway.count("GET", "/api/projects"), 1u);  // the check above only
  EXPECT_EQ(gateway.count("POST", "/api/projects/" + gateway.project_ids()[0] + "/observe"), 2u);
}

FakeGateway::Options answering(int status) {
  FakeGateway::Options options;
  options.status = status;
  return options;
}

// Every failure of attach_repo is the tool's own: an error result with its text, the session
// unchanged, and the connector goes on serving (here a tools/list, then the end of input).
TEST_F(Attach, FailuresAreErrorResultsAndTheConnectorGoesOn) {
  struct Case {
    const char* name;
    FakeGateway::Options options;
    std::function<void(Env&, const FakeGateway&)> adjust;
    std::string repo;
    std::string error;  // the error result's text, or its beginning when it ends in "..."
  };
  const Case cases[] = {
      {"failed clone of a repository missing from the remotes",
       {},
       nullptr,
       "acme/missing",
       clone_failure_text("acme/missing")},
      {"gateway answering 500", answering(500), nullptr, "acme/api",
       "http://127.0.0.1:PORT/api/projects: status code 500"},
      {"Basic authentication refuses the creation", requiring("Basic b3BzOnB3"), nullptr,
       "acme/api", "http://127.0.0.1:PORT/api/projects: status code 401"},
      {"created project without id", with_created_id(Json(nullptr)), nullptr, "acme/api",
       "Gateway did not return a project id"},
      {"project id not a text", with_created_id(Json(5)), nullptr, "acme/api",
       "Gateway did not return a project id"},
      {"gateway down",
       {},
       [](Env& e, const FakeGateway&) { e["QUOR_GATEWAY"] = "http://127.0.0.1:9"; },
       "acme/api",
       "http://127.0.0.1:9/api/projects: ..."},
      {"repos folder without parent",
       {},
       [](Env& e, const FakeGateway&) { e["QUOR_REPOS_DIR"] = ""; },
       "acme/api",
       "Invalid repos root"},
      {"repos folder cannot be made",
       {},
       [this](Env& e, const FakeGateway&) {
         std::ofstream(root_ / "blocker") << "x";
         e["QUOR_REPOS_DIR"] = (root_ / "blocker" / "repos").string();
       },
       "acme/api",
       "could not create the repos folder ..."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway gateway(c.options);
    Env e = env(gateway);
    e["ZOLT_PROJECT_REPO"] = "acme/before";
    if (c.adjust) c.adjust(e, gateway);
    ConnectorProcess connector(QUOR_MCP_LAUNCHER, e);

    const Json failed = call(connector, "attach_repo", R"({"repo": ")" + c.repo + R"("})");
    ASSERT_TRUE(failed.is_object()) << connector.err();
    EXPECT_TRUE(is_error(failed));
    std::string expected = c.error;
    const size_t port = expected.find("PORT");
    if (port != std::string::npos) {
      expected.replace(port, 4, gateway.base().substr(gateway.base().rfind(':') + 1));
    }
    if (expected.ends_with("...")) {
      EXPECT_TRUE(text(failed).starts_with(expected.substr(0, expected.size() - 3)))
          << text(failed);
    } else {
      EXPECT_EQ(text(failed), expected);
    }

    ASSERT_TRUE(connector.send(R"({"id":"after","method":"tools/list"})"
                               "\n"));
    const auto listed = connector.read_line();
    ASSERT_TRUE(listed.has_value()) << connector.err();
    EXPECT_TRUE(listed->starts_with(R"({"id":"after","jsonrpc":"2.0","result":{"tools":[)"))
        << *listed;
    // The session is the one before the call (where the gateway hears of the next call).
    call(connector, "read_files", R"({})");
    if (gateway.count("POST", "/v1/write-attempts") == 1) {
      EXPECT_EQ(canonical::to_compact_json(last_payload(gateway)), R"({"repo":"acme/before"})");
    }
    const ConnectorProcess::Ended ended = connector.finish();
    EXPECT_EQ(ended.status, 0);
    EXPECT_EQ(ended.rest, "");
  }
}

// A git that writes to its standard output and reads its standard input: neither reaches the
// agent's streams. With QUOR_REPOS_DIR unset the clone goes under HOME.
TEST_F(Attach, TheCloneChildKeepsOffTheAgentsStreams) {
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  {
    std::ofstream stub(bin / "git");
    stub << "#!/bin/sh\n"
            "echo 'stub git talking on stdout'\n"
            "cat > \"$STUB_DIR/stdin\"\n"
            "for last; do :; done\n"
            "mkdir -p \"$last\"\n"
            "printf '%s\\n' \"$@\" \"prompt=$GIT_TERMINAL_PROMPT\" > \"$STUB_DIR/args\"\n";
  }
  fs::permissions(bin / "git", fs::perms::owner_all);
  FakeGateway gateway;
  Env e = env(gateway);
  e.erase("QUOR_REPOS_DIR");
  e["PATH"] = bin.string() + ":/usr/bin:/bin";
  e["STUB_DIR"] = root_.string();
  ConnectorProcess connector(QUOR_MCP_LAUNCHER, e);

  // The ping follows at once: a child reading the agent's input would take it.
  ASSERT_TRUE(connector.send(
      R"({"id":1,"method":"tools/call","params":{"name":"attach_repo","arguments":{"repo":"acme/api"}}})"
      "\n"
      R"({"id":2,"method":"ping"})"
      "\n"));
  const auto attached = connector.read_line();
  ASSERT_TRUE(attached.has_value()) << connector.err();
  EXPECT_EQ(parse(*attached).at("result").contains("isError"), false) << *attached;
  EXPECT_EQ(connector.read_line(), R"({"id":2,"jsonrpc":"2.0","result":{}})");
  const ConnectorProcess::Ended ended = connector.finish();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.rest, "");

  EXPECT_EQ(read_file(root_ / "stdin"), "");
  const std::string folder = (root_ / "home" / ".quor-zolt" / "repos" / "acme__api").string();
  EXPECT_EQ(read_file(root_ / "args"),
            "clone\n--\nhttps://github.com/acme/api.git\n" + folder + "\nprompt=0\n");
  EXPECT_EQ(connector.err(), "stub git talking on stdout\n");
}

}  // namespace
}  // namespace quor::mcp::testing
