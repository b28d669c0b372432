// The protocol loop in-process: raw input lines in, reply lines and the run's outcome out.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "mcp/connector.h"

namespace quor::mcp {
namespace {

// ok and error mirror run_connector's expected result; out holds every byte written to the reply
// stream.
struct RunOutcome {
  bool ok = false;
  std::string error;
  std::string out;
};

// Replaces whatever gateway_base the caller set, so a tools/call fails with a tool error instead
// of reaching a live service.
RunOutcome run(const std::string& input, McpSettings settings = {}) {
  // Nothing listens here: a forwarded call fails fast with an error result.
  settings.gateway_base = "http://127.0.0.1:9";
  std::istringstream in(input);
  std::ostringstream out;
  auto done = run_connector(settings, in, out);
  // error stays empty for a successful run.
  return RunOutcome{done.has_value(), done ? "" : done.error(), out.str()};
}

// Keys come out sorted and the protocol version is fixed. The table sends an initialize asking for
// another version and still expects exactly this line.
const std::string kInitializeReply =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},)"
    R"("protocolVersion":"2024-11-05","serverInfo":{"name":"quor-mcp-github","version":"0.5.4"}}})"
    "\n";

// Each case runs a fresh connector over the whole input. A failing case passes when its error
// contains the given fragment.
TEST(ProtocolLoop, RawLines) {
  // Rules shown by the cases: an object without id never gets a reply; JSON that is not an object
  // gets -32601 with id null; text that is not JSON ends the run, but replies already written
  // stay; out-of-range numbers get -32700 with the id when the id itself parsed, while an
  // underflow such as 1e-400 is accepted.
  const struct {
    const char* name;
    std::string input;
    std::string out;
    bool ok;
    std::string error;  // a part of the fatal text
  } cases[] = {
      {"end of input at once", "", "", true, ""},
      {"exact initialize line, whatever version is asked",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01"}})"
       "\n",
       kInitializeReply, true, ""},
      {"blank lines and white space only are skipped",
       "\n   \t \n\r\n\xc2\xa0\n"
       R"({"id":1,"method":"initialize"})"
       "\n",
       kInitializeReply, true, ""},
      {"CRLF line", "{\"id\":1,\"method\":\"initialize\"}\r\n", kInitializeReply, true, ""},
      {"unterminated last line", R"({"id":1,"method":"initialize"})", kInitializeReply, true, ""},
      {"white space around the value", "  {\"id\":1,\"method\":\"initialize\"} \t\n",
       kInitializeReply, true, ""},
      {"text, null, negative, fractional and object ids echoed",
       R"({"id":"a-1","method":"ping"})"
       "\n"
       R"({"id":null,"method":"ping"})"
       "\n"
       R"({"id":-7,"method":"ping"})"
       "\n"
       R"({"id":2.5,"method":"ping"})"
       "\n"
       R"({"id":{"k":[1]},"method":"ping"})"
       "\n",
       R"({"id":"a-1","jsonrpc":"2.0","result":{}})"
       "\n"
       R"({"id":null,"jsonrpc":"2.0","result":{}})"
       "\n"
       R"({"id":-7,"jsonrpc":"2.0","result":{}})"
       "\n"
       R"({"id":2.5,"jsonrpc":"2.0","result":{}})"
       "\n"
       R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{}})"
       "\n",
       true, ""},
      {"initialize without an id: no reply",
       R"({"method":"initialize"})"
       "\n",
       "", true, ""},
      {"notifications with an id: no reply",
       R"({"id":3,"method":"notifications/initialized"})"
       "\n"
       R"({"id":4,"method":"notifications/cancelled","params":{"requestId":3}})"
       "\n",
       "", true, ""},
      {"unknown method with an id",
       R"({"id":5,"method":"resources/list"})"
       "\n",
       R"({"error":{"code":-32601,"message":"resources/list"},"id":5,"jsonrpc":"2.0"})"
       "\n",
       true, ""},
      {"method case counts",
       R"({"id":5,"method":"Initialize"})"
       "\n",
       R"({"error":{"code":-32601,"message":"Initialize"},"id":5,"jsonrpc":"2.0"})"
       "\n",
       true, ""},
      {"missing or non-text method with an id",
       R"({"id":6})"
       "\n"
       R"({"id":7,"method":42})"
       "\n",
       R"({"error":{"code":-32601,"message":""},"id":6,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":""},"id":7,"jsonrpc":"2.0"})"
       "\n",
       true, ""},
      {"an object without id is a notification, whatever its method",
       R"({"method":"ping"})"
       "\n"
       R"({"method":"no/such"})"
       "\n"
       "{}\n",
       "", true, ""},
      {"array line and bare number", "[1,2]\n7\n",
       R"({"error":{"code":-32601,"message":""},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":""},"id":null,"jsonrpc":"2.0"})"
       "\n",
       true, ""},
      {"plain text ends the run",
       "hello\n"
       R"({"id":1,"method":"initialize"})"
       "\n",
       "", false, "standard input: "},
      {"trailing text after the value",
       R"({"id":1,"method":"ping"} x)"
       "\n",
       "", false, "trailing characters"},
      {"two values on one line",
       R"({"id":1,"method":"ping"}{"id":2,"method":"ping"})"
       "\n",
       "", false, "trailing characters"},
      {"replies before a bad line stay written",
       R"({"id":1,"method":"initialize"})"
       "\n{\n",
       kInitializeReply, false, "standard input: "},
      {"invalid UTF-8 is fatal", "{\"id\":1,\"method\":\"p\xffng\"}\n", "", false, "UTF-8"},
      {"invalid UTF-8 in a blank-looking line is fatal", " \xc0\n", "", false, "UTF-8"},
      {"a lone CR before the final LF only", "{\"id\":1,\"method\":\"initialize\"}\r\r\n",
       kInitializeReply, true, ""},
      // JSON that the reader refuses alone: never the end of the run.
      {"lone surrogates read as U+FFFD, pairs as their character",
       R"({"id":"cut \ud83d","method":"ping"})"
       "\n"
       R"({"id":1,"method":"\uDC00x"})"
       "\n"
       R"({"id":"\ud83d\ud83d\ude00\ud83d\u0041","method":"ping"})"
       "\n"
       R"({"id":"\\ud83d","method":"ping"})"
       "\n",
       "{\"id\":\"cut \xef\xbf\xbd\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
       "{\"error\":{\"code\":-32601,\"message\":\"\xef\xbf\xbdx\"},\"id\":1,\"jsonrpc\":\"2.0\"}\n"
       "{\"id\":\"\xef\xbf\xbd\xf0\x9f\x98\x80\xef\xbf\xbd"
       "A\",\"jsonrpc\":\"2.0\",\"result\":{}}\n"
       R"({"id":"\\ud83d","jsonrpc":"2.0","result":{}})"
       "\n",
       true, ""},
      {"numbers beyond a double: a parse error with the id when there is one",
       R"({"id":7,"method":"ping","params":{"n":1e400}})"
       "\n"
       R"({"id":"x","method":"ping","params":[-12.5E+999]})"
       "\n"
       R"({"id":1e400,"method":"ping"})"
       "\n"
       R"([1e400])"
       "\n"
       R"({"method":"tools/call","params":{"name":"open_pr","arguments":{"repo":"a/b","n":1e999}}})"
       "\n"
       R"({"id":"1e400","method":"ping","params":[1e-400]})"
       "\n",
       R"({"error":{"code":-32700,"message":"number out of range"},"id":7,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32700,"message":"number out of range"},"id":"x","jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32700,"message":"number out of range"},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32700,"message":"number out of range"},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"id":"1e400","jsonrpc":"2.0","result":{}})"
       "\n",
       true, ""},
      {"nesting deeper than the reader goes: a parse error with id null",
       R"({"id":1,"method":"ping","params":)" + std::string(200, '[') + std::string(200, ']') +
           "}\n",
       R"({"error":{"code":-32700,"message":"recursion limit exceeded at line 1 column 160"},)"
       R"("id":null,"jsonrpc":"2.0"})"
       "\n",
       true, ""},
      // What is not JSON still ends it, whatever the changes above would make of it.
      {"a number with a leading zero",
       R"({"id":1,"method":"ping","n":01e999})"
       "\n",
       "", false, "standard input: "},
      {"a bad escape after a lone surrogate",
       R"({"id":"\ud83d\x","method":"ping"})"
       "\n",
       "", false, "standard input: "},
      {"deep nesting that is not closed", R"({"id":1,"params":)" + std::string(200, '[') + "\n", "",
       false, "recursion limit exceeded"},
  };
  // Output and outcome are compared for every case, including the fatal ones, so partial output
  // before a failure is checked too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunOutcome result = run(c.input);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.ok, c.ok) << result.error;
    if (!c.ok) {
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    }
  }
}

// Port 9 has nothing listening. With an id, the reply is a tool result whose text starts with the
// route URL and whose isError is true.
TEST(ProtocolLoop, ToolsCallAnswersOnlyWithAnId) {
  // The gateway is down: the call still runs, and its failure is a tool result.
  const std::string call =
      R"("method":"tools/call","params":{"name":"open_pr","arguments":{"repo":"a/b"}}})";
  const RunOutcome with_id = run("{\"id\":9," + call + "\n");
  EXPECT_TRUE(with_id.ok);
  EXPECT_TRUE(with_id.out.starts_with(
      R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"http://127.0.0.1:9/v1/write-attempts: )"))
      << with_id.out;
  EXPECT_TRUE(with_id.out.ends_with(R"("type":"text"}],"isError":true}})"
                                    "\n"))
      << with_id.out;

  // The same call as a notification leaves the output empty while the run still succeeds.
  const RunOutcome without_id = run("{" + call + "\n");
  EXPECT_TRUE(without_id.ok);
  EXPECT_EQ(without_id.out, "");
}

// params null on tools/list is accepted.
TEST(ProtocolLoop, ToolsListAndEmptyParams) {
  const RunOutcome listed = run(R"({"id":1,"method":"tools/list","params":null})"
                                "\n");
  ASSERT_TRUE(listed.ok);
  EXPECT_TRUE(listed.out.starts_with(R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{)"));
  // The only newline is the last character, so the whole tool list is written as a single line.
  EXPECT_EQ(listed.out.find('\n'), listed.out.size() - 1);

  // No params at all: the empty tool name is unknown.
  const RunOutcome called = run(R"({"id":2,"method":"tools/call"})"
                                "\n");
  EXPECT_EQ(
      called.out,
      R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"unknown tool ","type":"text"}],"isError":true}})"
      "\n");
}

// Bytes without end and without a line end.
class EndlessLine : public std::streambuf {
 public:
  // Counts the bytes handed out, 4096 per refill.
  size_t taken() const { return taken_; }

 protected:
  // Each refill points the get area at the same zeroed 4096-byte chunk, so the stream never ends
  // and never yields '\n'. The first byte is returned, as underflow requires.
  int_type underflow() override {
    setg(chunk_, chunk_, chunk_ + sizeof(chunk_));
    taken_ += sizeof(chunk_);
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  char chunk_[4096] = {};
  size_t taken_ = 0;
};

// A line longer than the cap ends the run with its text, having taken only about the cap of
// it; one of exactly the cap is read.
TEST(ProtocolLoop, LinesHaveACap) {
  EndlessLine endless;
  std::istream in(&endless);
  std::ostringstream out;
  // The fourth argument is the line cap, 1 << 20 = 1048576 bytes.
  auto done = run_connector(McpSettings{}, in, out, 1 << 20);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "standard input: a line is longer than 1048576 bytes");
  // The reader stopped within two chunks (8192 bytes) past the cap instead of buffering the
  // endless line.
  EXPECT_LT(endless.taken(), (1u << 20) + 8192);
  EXPECT_EQ(out.str(), "");

  const std::string ping = R"({"id":1,"method":"ping"})";
  // The first line is exactly ping.size() bytes without its '\n' and is read. The second has two
  // trailing blanks, which puts it two bytes over the cap; it is fatal even though it would fit
  // once trimmed.
  std::istringstream exact(ping + "\n" + ping + "  \n");
  std::ostringstream replies;
  done = run_connector(McpSettings{}, exact, replies, ping.size());
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(),
            "standard input: a line is longer than " + std::to_string(ping.size()) + " bytes");
  // The reply to the first line was written before the over-long line ended the run.
  EXPECT_EQ(replies.str(), R"({"id":1,"jsonrpc":"2.0","result":{}})"
                           "\n");
}

// A reply stream that refuses writes ends the run.
TEST(ProtocolLoop, FailedWriteIsFatal) {
  std::istringstream in(R"({"id":1,"method":"ping"})"
                        "\n"
                        R"({"id":2,"method":"ping"})"
                        "\n");
  std::ostringstream out;
  // With badbit set before the run, writing the first reply fails, and the run ends with an error
  // naming standard output.
  out.setstate(std::ios::badbit);
  auto done = run_connector(McpSettings{}, in, out);
  ASSERT_FALSE(done.has_value());
  EXPECT_NE(done.error().find("standard output"), std::string::npos);
}

}  // namespace
}  // namespace quor::mcp
