// The "--mcp" mode of the real executable, started through the quor-mcp-github launcher.

#include "mcp/connector_process.h"

#include <gtest/gtest.h>

#include <string>

#include "util/process.h"

namespace quor::mcp::testing {
namespace {

// Each run gets exactly this environment; nothing is inherited from the test process.
const Env kBaseEnv = {{"PATH", "/usr/bin:/bin"}, {"QUOR_GATEWAY", "http://127.0.0.1:9"}};

// A single-line initialize request with id 1; cases append the "\n" that ends the line.
const std::string kInitialize = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";

// Each case starts a fresh process, feeds it the whole input and checks the exit status, the
// standard output and the standard error together.
TEST(ConnectorProcess, EndsAsTheInputSays) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
    int status;
    // The fourth case checks only a prefix, so the rest of the output, including the full tools
    // list, is not pinned.
    std::string out_prefix;  // the whole output when out_exact
    bool out_exact;
    std::string err;
  } cases[] = {
      {"end of input at once", {}, "", 0, "", true, ""},
      {"a line that is not JSON, nothing else written",
       {},
       "hello\n" + kInitialize + "\n",
       1,
       "",
       true,
       "Error: standard input: expected value at line 1 column 1\n"},
      {"invalid UTF-8",
       {},
       "\xff\n",
       1,
       "",
       true,
       "Error: standard input: stream did not contain valid UTF-8\n"},
      {"replies only, then end of input",
       {},
       kInitialize + "\n{\"id\":2,\"method\":\"tools/list\"}",
       0,
       "{\"id\":1,\"jsonrpc\":\"2.0\",\"result\":{\"capabilities\"",
       false,
       ""},
  };
  // In the second case, the initialize after the bad line must get no reply; the exact empty
  // output checks that the process stops at the first bad line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ConnectorRun run = run_connector_process(QUOR_MCP_LAUNCHER, kBaseEnv, c.input, c.args);
    EXPECT_EQ(run.status, c.status);
    if (c.out_exact) {
      EXPECT_EQ(run.out, c.out_prefix);
    } else {
      EXPECT_TRUE(run.out.starts_with(c.out_prefix)) << run.out;
    }
    EXPECT_EQ(run.err, c.err);
  }
}

// Whichever order --demo and --mcp come in, the connector mode runs and the gateway-only settings
// below cause no error.
TEST(ConnectorProcess, ChosenBeforeTheDemoAndTheGatewayChecks) {
  // A hosted profile that the gateway would refuse to start, and half-configured Basic
  // authentication: neither concerns the connector.
  Env env = kBaseEnv;
  // A password is never set, so the Basic authentication is only half given.
  env["QUOR_GATEWAY_PROFILE"] = "production";
  env["QUOR_GATEWAY_USER"] = "ops";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--demo", "--mcp"}, std::vector<std::string>{"--mcp", "--demo"}}) {
    const ConnectorRun run =
        run_connector_process(QUOR_GATEWAY_BINARY, env, kInitialize + "\n", args);
    EXPECT_EQ(run.status, 0);
    // A single newline, at the very end, means exactly one reply line for the one request.
    EXPECT_TRUE(run.out.starts_with("{\"id\":1,")) << run.out;
    EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << run.out;
    EXPECT_EQ(run.err, "");
  }
}

// Lines that are JSON the JSON reader alone would refuse: each is answered, and a tools/list
// after it still works.
TEST(ConnectorProcess, JsonLinesAreAnsweredAndTheToolsStay) {
  // A string id, so the reply to this request is told apart from the numeric ids in the cases.
  const std::string kList = R"({"id":"after","method":"tools/list"})";
  // Each line is valid JSON text but carries content the reader rejects: a broken surrogate pair,
  // a lone surrogate, or a number too large for a double. Each case gets its own expected reply
  // line.
  const struct {
    const char* name;
    std::string line;
    std::string reply;
  } cases[] = {
      {"a text cut inside an emoji", R"({"id":1,"method":"ping","params":{"t":"cut \ud83d"}})",
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"a lone surrogate as the method", R"({"id":2,"method":"\ud83d"})",
       "{\"error\":{\"code\":-32601,\"message\":\"\xef\xbf\xbd\"},\"id\":2,\"jsonrpc\":\"2.0\"}"},
      {"a number beyond a double", R"({"id":3,"method":"tools/list","params":{"n":1e400}})",
       R"({"error":{"code":-32700,"message":"number out of range"},"id":3,"jsonrpc":"2.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case line comes first and the tools/list request second, so the second output line shows
    // the connector kept serving after the odd line.
    const ConnectorRun run =
        run_connector_process(QUOR_MCP_LAUNCHER, kBaseEnv, c.line + "\n" + kList + "\n");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    // The reply to the case line must end with the first newline.
    const size_t end = run.out.find('\n');
    ASSERT_NE(end, std::string::npos) << run.out;
    EXPECT_EQ(run.out.substr(0, end), c.reply);
    EXPECT_TRUE(run.out.substr(end + 1).starts_with(
        R"({"id":"after","jsonrpc":"2.0","result":{"tools":[{)"))
        << run.out;
  }
}

// A line longer than the cap ends the connector, as a line that is not JSON does.
TEST(ConnectorProcess, ALineOverTheCapEndsIt) {
  // 64 * 1024 * 1024 + 1 = 67108865 spaces, one byte over the 67108864-byte cap named in the
  // error. The first initialize is answered, then the connector exits with status 1, and the
  // second initialize gets no reply.
  const ConnectorRun run = run_connector_process(
      QUOR_MCP_LAUNCHER, kBaseEnv,
      kInitialize + "\n" + std::string(64 * 1024 * 1024 + 1, ' ') + "\n" + kInitialize + "\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out.find('\n'), run.out.size() - 1) << "only the first line is answered";
  EXPECT_EQ(run.err, "Error: standard input: a line is longer than 67108864 bytes\n");
}

// A directory as standard input makes each read fail with an error rather than end of file. Status
// 1 and the message show the failure is not treated as the clean end of input, which gives 0.
TEST(ConnectorProcess, AFailedReadIsNotTheEndOfInput) {
  // A folder as standard input: every read fails.
  util::ProcessSpec spec;
  // sh passes the launcher path as $0, and exec replaces the shell, so the exit code and output
  // are the launcher's own.
  spec.argv = {"sh", "-c", "exec \"$0\" < /", QUOR_MCP_LAUNCHER};
  auto run = util::run_process(spec);
  ASSERT_TRUE(run.has_value()) << run.error();
  EXPECT_EQ(run->exit_code, 1);
  EXPECT_EQ(run->out, "");
  EXPECT_EQ(run->err, "Error: standard input: the read failed\n");
}

// Each request is sent only after the previous reply was read, so a reply left unflushed would
// make read_line wait out its 30-second default and fail.
TEST(ConnectorProcess, EachReplyIsFlushedBeforeTheNextRead) {
  ConnectorProcess connector(QUOR_MCP_LAUNCHER, kBaseEnv);
  for (int id = 1; id <= 3; ++id) {
    ASSERT_TRUE(connector.send("{\"id\":" + std::to_string(id) + ",\"method\":\"ping\"}\n"));
    EXPECT_EQ(connector.read_line(),
              "{\"id\":" + std::to_string(id) + ",\"jsonrpc\":\"2.0\",\"result\":{}}");
  }
  // An empty rest means nothing was written after the three replies.
  const ConnectorProcess::Ended ended = connector.finish();
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(ended.rest, "");
  EXPECT_EQ(connector.err(), "");
}

}  // namespace
}  // namespace quor::mcp::testing
