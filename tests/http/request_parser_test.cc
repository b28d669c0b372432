/*
 * Exercises the incremental request head parser, the chunked body decoder and
 * split_absolute_target. Each head is parsed in one call and again as a prefix that grows by one
 * byte per call; each chunked body is fed whole, split at every point, and byte by byte. Results
 * must not depend on how the bytes arrive. RequestHeadParser::parse is handed everything received
 * so far on each call, while ChunkedBodyDecoder::feed is handed only new bytes and reports how
 * many it used. The tests pin exact statuses and reasons, the bytes consumed, so that pipelined
 * data is left over, the size and count limits, and refusals made as soon as a line is known bad.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>

namespace quor::http {
namespace {

using namespace std::string_literals;

// The whole input at once, then byte by byte (each call with one more byte): both must end
// the same way, and a head must never be reported before its last byte.
struct HeadOutcome {
  // kComplete, kFailed, or kIncomplete when the input ran out first.
  ParseState state;
  // Filled only when the head completed; otherwise left default.
  RequestHead head;
  ParseFailure failure;
  // Bytes of the head itself, kept at 0 unless the parse completed.
  size_t consumed = 0;
};

HeadOutcome parse_whole(std::string_view input, RequestLimits limits = {}) {
  RequestHeadParser parser(limits);
  // head and consumed are read only on completion; failure is always read so its reason can appear
  // in assertion messages.
  HeadOutcome outcome{parser.parse(input), {}, {}, 0};
  if (outcome.state == ParseState::kComplete) {
    outcome.head = parser.head();
    outcome.consumed = parser.consumed();
  }
  outcome.failure = parser.failure();
  return outcome;
}

HeadOutcome parse_bytewise(std::string_view input, RequestLimits limits = {}) {
  RequestHeadParser parser(limits);
  for (size_t n = 1; n <= input.size(); ++n) {
    // Each call gets the prefix of length n rather than only the newest byte, so the parser must
    // keep its place across calls. Stopping at the first state that is not incomplete, with
    // consumed then compared to the full size, shows that a head is never reported before its last
    // byte.
    const ParseState state = parser.parse(input.substr(0, n));
    if (state == ParseState::kComplete) {
      return HeadOutcome{state, parser.head(), {}, parser.consumed()};
    }
    if (state == ParseState::kFailed) return HeadOutcome{state, {}, parser.failure(), 0};
  }
  return HeadOutcome{ParseState::kIncomplete, {}, {}, 0};
}

TEST(RequestHeadParserTest, ReadsWellFormedHeads) {
  struct Case {
    std::string name;
    std::string input;
    std::string method;
    std::string target;
    int minor;
    std::optional<std::string> host;
    BodyFraming framing;
    uint64_t length;
    bool keep_alive;
    bool expect_continue;
  };
  // HTTP/1.1 keeps the connection alive by default and 1.0 only on Keep-Alive; close is found
  // among other Connection options in any case. Minor versions above 1 read as 1, leading zeros in
  // Content-Length are accepted, and chunked matches in any case. Expect is honoured only for 1.1,
  // and an absolute-form target is kept as written while host comes from the Host field.
  const Case kCases[] = {
      {"plain GET", "GET /a?b=1 HTTP/1.1\r\nHost: x:1\r\n\r\n", "GET", "/a?b=1", 1, "x:1",
       BodyFraming::kNone, 0, true, false},
      {"empty lines before the request line", "\r\n\r\nGET / HTTP/1.0\r\n\r\n", "GET", "/", 0,
       std::nullopt, BodyFraming::kNone, 0, false, false},
      {"HTTP/1.0 asking to keep alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", "GET",
       "/", 0, std::nullopt, BodyFraming::kNone, 0, true, false},
      {"close among other options", "GET / HTTP/1.1\r\nConnection: upgrade, CLOSE\r\n\r\n", "GET",
       "/", 1, std::nullopt, BodyFraming::kNone, 0, false, false},
      {"later minor versions read as 1.1", "GET / HTTP/1.7\r\n\r\n", "GET", "/", 1, std::nullopt,
       BodyFraming::kNone, 0, true, false},
      {"length with leading zeros", "POST /p HTTP/1.1\r\ncontent-length: 0005\r\n\r\n", "POST",
       "/p", 1, std::nullopt, BodyFraming::kLength, 5, true, false},
      {"length zero", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/p", 1,
       std::nullopt, BodyFraming::kLength, 0, true, false},
      {"chunked in any case", "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n", "POST",
       "/p", 1, std::nullopt, BodyFraming::kChunked, 0, true, false},
      {"100-continue", "PUT /p HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n",
       "PUT", "/p", 1, std::nullopt, BodyFraming::kLength, 3, true, true},
      {"HTTP/1.0 has no interim answers",
       "PUT /p HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", "PUT", "/p", 0,
       std::nullopt, BodyFraming::kLength, 3, false, false},
      {"absolute-form target", "GET http://h:8788/healthz HTTP/1.1\r\nHost: other\r\n\r\n", "GET",
       "http://h:8788/healthz", 1, "other", BodyFraming::kNone, 0, true, false},
  };
  for (const Case& c : kCases) {
    // The whole-input run and the growing-prefix run must both meet every expectation.
    for (const HeadOutcome& outcome : {parse_whole(c.input), parse_bytewise(c.input)}) {
      ASSERT_EQ(outcome.state, ParseState::kComplete) << c.name << ": " << outcome.failure.reason;
      // No case carries bytes past its head, so everything must be consumed.
      EXPECT_EQ(outcome.consumed, c.input.size()) << c.name;
      EXPECT_EQ(outcome.head.method, c.method) << c.name;
      EXPECT_EQ(outcome.head.target, c.target) << c.name;
      EXPECT_EQ(outcome.head.minor_version, c.minor) << c.name;
      EXPECT_EQ(outcome.head.host, c.host) << c.name;
      EXPECT_EQ(outcome.head.framing, c.framing) << c.name;
      EXPECT_EQ(outcome.head.content_length, c.length) << c.name;
      EXPECT_EQ(outcome.head.keep_alive, c.keep_alive) << c.name;
      EXPECT_EQ(outcome.head.expect_continue, c.expect_continue) << c.name;
    }
  }
}

TEST(RequestHeadParserTest, KeepsFieldsInOrderTrimmedAndStopsAtTheHeadEnd) {
  const std::string head =
      "POST /x HTTP/1.1\r\nX-A: \t a b \t\r\nx-a:\r\nX-Bytes: caf\xc3\xa9\r\nContent-Length: "
      "2\r\n\r\n";
  // Field names keep their case and order, a repeated name is kept, spaces and tabs are trimmed
  // from both ends of a value, and non-ASCII bytes pass through. The body and the following
  // request are left unconsumed, so consumed equals the head's length.
  const HeadOutcome outcome = parse_whole(head + "{}GET / HTTP/1.1\r\n\r\n");
  ASSERT_EQ(outcome.state, ParseState::kComplete);
  EXPECT_EQ(outcome.consumed, head.size());
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X-A", "a b"}, {"x-a", ""}, {"X-Bytes", "caf\xc3\xa9"}, {"Content-Length", "2"}};
  EXPECT_EQ(outcome.head.fields, expected);
}

TEST(RequestHeadParserTest, RefusesMalformedHeads) {
  const std::string kLine = "POST / HTTP/1.1\r\n";
  struct Case {
    std::string input;
    int status;
    std::string reason;
  };
  // The request line must be exactly method, one space, target, one space, HTTP/1.d, with token
  // characters in the method and visible ASCII in the target; a well-formed but other major or 0.x
  // version is 505. A LF without CR or a CR without LF anywhere is refused. Content-Length must be
  // plain digits and appear once, and must not be combined with Transfer-Encoding in either order.
  // The codings must end in chunked exactly once across all fields, other codings before it are
  // 501, and HTTP/1.0 may not use Transfer-Encoding at all. Host is a duplicate whatever its case.
  const Case kCases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400, "bad request line"},
      {"GET  / HTTP/1.1\r\n\r\n", 400, "bad request line"},
      {"GET / HTTP/1.1 \r\n\r\n", 400, "bad request line"},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400, "bad request line"},
      {"GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 400, "bad request line"},
      {"G(T / HTTP/1.1\r\n\r\n", 400, "bad request line"},
      {"GET / http/1.1\r\n\r\n", 400, "bad request line"},
      {"GET / HTTP/1.10\r\n\r\n", 400, "bad request line"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "HTTP version not supported"},
      {"GET / HTTP/0.9\r\n\r\n", 505, "HTTP version not supported"},
      {"GET / HTTP/1.1\nHost: a\r\n\r\n", 400, "bare CR or LF in the request head"},
      {"GET / HTTP/1.1\nHost: a\n\n", 400, "bare CR or LF in the request head"},
      {"GET / HTTP/1.1\rHost: a\r\r", 400, "bare CR or LF in the request head"},
      {"\nGET / HTTP/1.1\r\n\r\n", 400, "bare CR or LF in the request head"},
      {kLine + "Host: a\rb\r\n\r\n", 400, "bare CR or LF in the request head"},
      {kLine + "Host a\r\n\r\n", 400, "header line without a colon"},
      {kLine + "Host : a\r\n\r\n", 400, "bad header field name"},
      {kLine + ": a\r\n\r\n", 400, "bad header field name"},
      {kLine + "X-A: a\r\n b\r\n\r\n", 400, "folded header line"},
      {kLine + "X-A: a\x00z\r\n\r\n"s, 400, "bad header field value"},
      {kLine + "X-A: a\x7fz\r\n\r\n", 400, "bad header field value"},
      {kLine + "Content-Length: -1\r\n\r\n", 400, "bad Content-Length"},
      {kLine + "Content-Length: +1\r\n\r\n", 400, "bad Content-Length"},
      {kLine + "Content-Length: 1,1\r\n\r\n", 400, "bad Content-Length"},
      {kLine + "Content-Length: 1 1\r\n\r\n", 400, "bad Content-Length"},
      {kLine + "Content-Length: 0x10\r\n\r\n", 400, "bad Content-Length"},
      {kLine + "Content-Length:\r\n\r\n", 400, "bad Content-Length"},
      {kLine + "Content-Length: 12345678901234567890\r\n\r\n", 400, "bad Content-Length"},
      {kLine + "Content-Length: 3\r\nContent-Length: 3\r\n\r\n", 400, "duplicate Content-Length"},
      {kLine + "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Content-Length with Transfer-Encoding"},
      {kLine + "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n", 400,
       "Content-Length with Transfer-Encoding"},
      {kLine + "Transfer-Encoding: gzip\r\n\r\n", 400, "Transfer-Encoding does not end in chunked"},
      {kLine + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400,
       "Transfer-Encoding does not end in chunked"},
      {kLine + "Transfer-Encoding:\r\n\r\n", 400, "Transfer-Encoding does not end in chunked"},
      {kLine + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "chunked applied twice"},
      {kLine + "Transfer-Encoding: gzip, chunked\r\n\r\n", 501, "unsupported transfer coding"},
      {kLine + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 501,
       "unsupported transfer coding"},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Transfer-Encoding in an HTTP/1.0 request"},
      {kLine + "Host: a\r\nhost: b\r\n\r\n", 400, "duplicate Host"},
  };
  for (const Case& c : kCases) {
    // Each refusal must carry the same status and reason whether the bytes come at once or one at
    // a time.
    for (const HeadOutcome& outcome : {parse_whole(c.input), parse_bytewise(c.input)}) {
      ASSERT_EQ(outcome.state, ParseState::kFailed) << c.input;
      EXPECT_EQ(outcome.failure.status, c.status) << c.input;
      EXPECT_EQ(outcome.failure.reason, c.reason) << c.input;
    }
  }
}

// A bad request line is refused as soon as it ends, without waiting for the rest of a head
// that may never come.
TEST(RequestHeadParserTest, RefusesABadRequestLineAtOnce) {
  RequestHeadParser parser;
  // An unfinished head is only incomplete, and reset clears the parser so the same object can
  // start a new request.
  EXPECT_EQ(parser.parse("GET / HTTP/1.1\r\nHost"), ParseState::kIncomplete);
  parser.reset();
  // The line fails the request-line grammar and is refused as soon as its CRLF arrives, with no
  // header yet.
  EXPECT_EQ(parser.parse("\x16\x03\x01 TLS hello\r\n"), ParseState::kFailed);
  EXPECT_EQ(parser.failure().status, 400);
}

// A lone line end is refused when it arrives, not when a CRLF that may never come ends the
// head; a CR at the end of what has come may still get its LF, and the body is not looked at.
TEST(RequestHeadParserTest, RefusesALoneLineEndAtOnce) {
  RequestHeadParser parser;
  // A lone LF fails at once. A CR at the end of the input is incomplete because its LF may follow,
  // but a CR followed by any other byte fails. After a complete head, stray line ends in the body
  // are never examined.
  EXPECT_EQ(parser.parse("GET / HTTP/1.1\n"), ParseState::kFailed);
  EXPECT_EQ(parser.failure().reason, "bare CR or LF in the request head");
  parser.reset();
  EXPECT_EQ(parser.parse("GET / HTTP/1.1\r"), ParseState::kIncomplete);
  EXPECT_EQ(parser.parse("GET / HTTP/1.1\r\nHost: a\r"), ParseState::kIncomplete);
  EXPECT_EQ(parser.parse("GET / HTTP/1.1\r\nHost: a\rX"), ParseState::kFailed);
  parser.reset();
  const std::string head = "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n";
  EXPECT_EQ(parser.parse(head + "a\nb\rc"), ParseState::kComplete);
  EXPECT_EQ(parser.consumed(), head.size());
}

TEST(RequestHeadParserTest, BoundsTheHead) {
  // The 16-byte request line plus "X: ", 1001 v's and the final CRLF CRLF make exactly 1024 bytes,
  // which completes; one more v makes 1025, which fails. The whole head counts, including its
  // ending.
  RequestLimits limits;
  limits.head_bytes = 1024;
  limits.header_fields = 4;
  const std::string line = "GET / HTTP/1.1\r\n";
  struct Case {
    std::string name;
    std::string input;
    ParseState state;
  };
  // The limits are inclusive: 1024 bytes and 4 fields are accepted. A head that has not ended is
  // refused once it passes the limit, without waiting for its end, and every refusal here is 431.
  const Case kCases[] = {
      {"head of exactly the limit",
       line + "X: " + std::string(1024 - line.size() - 7, 'v') + "\r\n\r\n", ParseState::kComplete},
      {"complete head one byte over",
       line + "X: " + std::string(1024 - line.size() - 6, 'v') + "\r\n\r\n", ParseState::kFailed},
      {"unfinished head at the limit", line + "X: " + std::string(2000, 'v'), ParseState::kFailed},
      {"request line over the limit", "GET /" + std::string(2000, 'a'), ParseState::kFailed},
      {"four fields", line + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", ParseState::kComplete},
      {"five fields", line + "A: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\nE: 5\r\n\r\n", ParseState::kFailed},
  };
  for (const Case& c : kCases) {
    const HeadOutcome outcome = parse_whole(c.input, limits);
    EXPECT_EQ(outcome.state, c.state) << c.name;
    if (outcome.state == ParseState::kFailed) {
      EXPECT_EQ(outcome.failure.status, 431) << c.name;
    }
  }
  // Blank lines alone still count against the limit.
  RequestHeadParser blank(limits);
  // 600 CRLFs are 1200 bytes, over the 1024 limit, so blank lines before a request line cannot be
  // sent without end.
  std::string crlfs;
  for (size_t i = 0; i < 600; ++i) crlfs += "\r\n";
  EXPECT_EQ(blank.parse(crlfs), ParseState::kFailed);
  EXPECT_EQ(blank.failure().status, 431);
}

// The decoder fed the whole input at once, in two pieces at every split, and byte by byte.
struct ChunkOutcome {
  ParseState state;
  // The decoder appends chunk data here; the same string collects output across all the feed calls
  // of one run.
  std::string body;
  // The sum of the used counts over the feed calls, which should end exactly at the body's last
  // byte.
  size_t consumed = 0;
  ParseFailure failure;
};

std::vector<ChunkOutcome> decode_all_ways(std::string_view input, size_t body_limit,
                                          RequestLimits limits = {}) {
  // Each split is a list of end offsets: one piece, every two-piece cut, and then one offset per
  // byte.
  std::vector<std::vector<size_t>> splits = {{input.size()}};
  for (size_t at = 1; at < input.size(); ++at) splits.push_back({at, input.size()});
  std::vector<size_t> bytes;
  for (size_t at = 1; at <= input.size(); ++at) bytes.push_back(at);
  splits.push_back(bytes);

  std::vector<ChunkOutcome> outcomes;
  for (const std::vector<size_t>& ends : splits) {
    ChunkedBodyDecoder decoder(limits, body_limit);
    ChunkOutcome outcome{ParseState::kIncomplete, "", 0, {}};
    size_t start = 0;
    for (const size_t end : ends) {
      size_t used = 0;
      // Each piece runs from where the previous one ended, so the decoder must carry every partial
      // size, data or trailer state across calls.
      outcome.state = decoder.feed(input.substr(start, end - start), outcome.body, used);
      outcome.consumed += used;
      // Once the body completes or fails, the used count of the final piece may be short of its
      // size, which leaves the rest for the next request.
      if (outcome.state != ParseState::kIncomplete) break;
      // While incomplete the decoder must take every byte it is given; it never hands bytes back
      // to be offered again.
      EXPECT_EQ(used, end - start);
      start = end;
    }
    outcome.failure = decoder.failure();
    outcomes.push_back(outcome);
  }
  return outcomes;
}

TEST(ChunkedBodyDecoderTest, DecodesChunksAndDropsExtensionsAndTrailers) {
  struct Case {
    std::string input;
    std::string body;
    size_t rest = 0;  // bytes after the body, left for the next request
  };
  // Everything after ';' on a size line is dropped, even a quoted ';'. Hex sizes match in either
  // case, leading zeros are accepted, and trailer fields are read and dropped. In the last case
  // the 16 bytes of the next request line are left unconsumed.
  const Case kCases[] = {
      {"5\r\nhello\r\n0\r\n\r\n", "hello"},
      {"5;name=value\r\nhello\r\n6 ; x=\"q;\"\r\n world\r\n0\r\n\r\n", "hello world"},
      {"a\r\n0123456789\r\nA\r\nabcdefghij\r\n0\r\n\r\n", "0123456789abcdefghij"},
      {"000\r\n\r\n", ""},
      {"0;last\r\nX-Trailer: v\r\nY:\r\n\r\n", ""},
      {"3\r\nabc\r\n0\r\n\r\nGET / HTTP/1.1\r\n", "abc", 16},
  };
  for (const Case& c : kCases) {
    for (const ChunkOutcome& outcome : decode_all_ways(c.input, 1024)) {
      ASSERT_EQ(outcome.state, ParseState::kComplete) << c.input << ": " << outcome.failure.reason;
      EXPECT_EQ(outcome.body, c.body) << c.input;
      EXPECT_EQ(outcome.consumed, c.input.size() - c.rest) << c.input;
    }
  }
}

TEST(ChunkedBodyDecoderTest, RefusesBrokenFraming) {
  RequestLimits limits;
  // The 16-byte line limits and the body limit of 10 passed below make the overflow cases short.
  limits.chunk_line_bytes = 16;
  limits.trailer_bytes = 16;
  struct Case {
    std::string input;
    int status;
    std::string reason;
  };
  // A size line must start with a hex digit and end in CRLF, and data must be followed by exactly
  // CRLF. The line limit counts leading zeros: the 19-character size line fails it. Trailers
  // follow the header rules, with 431 when they are too large. The body limit is checked from the
  // size line before any data arrives: 11 alone, 6 plus 5, and a size too large for 64 bits all
  // give 413 rather than a framing error.
  const Case kCases[] = {
      {"x\r\n", 400, "bad chunk size"},
      {"\r\n", 400, "bad chunk size"},
      {";ext\r\n", 400, "bad chunk size"},
      {"5\nhello", 400, "bad chunk size"},
      {"5\r\rhello", 400, "bad chunk size line"},
      {"5\r\nhelloX\r\n", 400, "chunk data longer than its size"},
      {"5\r\nhello\rX", 400, "chunk data longer than its size"},
      {"5;a\x01\r\n", 400, "bad chunk extension"},
      {"5;" + std::string(15, 'e') + "\r\n", 400, "chunk size line too long"},
      {"0000000000000000005\r\n", 400, "chunk size line too long"},
      {"0\r\nnocolon\r\n\r\n", 400, "trailer line without a colon"},
      {"0\r\n:v\r\n\r\n", 400, "bad trailer field name"},
      {"0\r\nX y: v\r\n\r\n", 400, "bad trailer field name"},
      {"0\r\n folded: v\r\n\r\n", 400, "folded trailer line"},
      {"0\r\nX: \x7f\r\n\r\n", 400, "bad trailer field value"},
      {"0\r\nX: v\rY", 400, "bare CR in a trailer line"},
      {"0\r\nX: " + std::string(20, 'v') + "\r\n\r\n", 431, "trailer fields too large"},
      {"0\r\n\rX", 400, "bad end of chunked body"},
      // Over the body limit: by one chunk, by the sum, by a size too large for 64 bits.
      {"B\r\n", 413, "Failed to buffer the request body: length limit exceeded"},
      {"6\r\nabcdef\r\n5\r\n", 413, "Failed to buffer the request body: length limit exceeded"},
      {"FFFFFFFFFFFFFFFFFFFF\r\n", 413, "Failed to buffer the request body: length limit exceeded"},
  };
  for (const Case& c : kCases) {
    for (const ChunkOutcome& outcome : decode_all_ways(c.input, 10, limits)) {
      ASSERT_EQ(outcome.state, ParseState::kFailed) << c.input;
      EXPECT_EQ(outcome.failure.status, c.status) << c.input;
      EXPECT_EQ(outcome.failure.reason, c.reason) << c.input;
    }
  }
}

// Nothing of a size line or a trailer is kept: a long extension costs no memory and is
// refused once the line passes its limit.
TEST(ChunkedBodyDecoderTest, LongExtensionIsRefusedWithoutBeingKept) {
  ChunkedBodyDecoder decoder(RequestLimits{}, 1024);
  std::string body;
  size_t used = 0;
  // The pieces of 1000 'e' continue a single extension; failing within 5000 bytes shows that the
  // line length is counted across calls.
  ASSERT_EQ(decoder.feed("1;", body, used), ParseState::kIncomplete);
  const std::string piece(1000, 'e');
  ParseState state = ParseState::kIncomplete;
  size_t fed = 0;
  // The million-byte cap only stops the loop should the decoder never fail.
  while (state == ParseState::kIncomplete && fed < 1'000'000) {
    state = decoder.feed(piece, body, used);
    fed += piece.size();
  }
  EXPECT_EQ(state, ParseState::kFailed);
  EXPECT_LE(fed, 5000u);
  EXPECT_EQ(decoder.failure().reason, "chunk size line too long");
  // Extension bytes are never copied into the body.
  EXPECT_TRUE(body.empty());
}

TEST(AbsoluteTargetTest, SplitsAuthorityAndOriginForm) {
  struct Case {
    std::string target;
    std::optional<std::pair<std::string, std::string>> split;
  };
  // The scheme matches http or https in any case, and an empty authority is refused. A missing
  // path becomes "/", with any query kept after it. A target already in origin form, an asterisk,
  // or a single slash after the scheme gives nullopt.
  const Case kCases[] = {
      {"http://h/x?y", std::pair{"h", "/x?y"}},
      {"HTTP://h:8788", std::pair{"h:8788", "/"}},
      {"https://[::1]:1?q=1", std::pair{"[::1]:1", "/?q=1"}},
      {"/healthz", std::nullopt},
      {"http:///x", std::nullopt},
      {"ftp://h/x", std::nullopt},
      {"http:/h/x", std::nullopt},
      {"*", std::nullopt},
  };
  for (const Case& c : kCases) {
    const std::optional<AbsoluteTarget> split = split_absolute_target(c.target);
    ASSERT_EQ(split.has_value(), c.split.has_value()) << c.target;
    if (!split) continue;
    EXPECT_EQ(split->authority, c.split->first) << c.target;
    EXPECT_EQ(split->origin_form, c.split->second) << c.target;
  }
}

}  // namespace
}  // namespace quor::http
