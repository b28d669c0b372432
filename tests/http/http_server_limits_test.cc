// The server under hostile or broken input: decisions from the head, malformed requests, the
// budget for bodies in flight, the connection cap, time-outs and the Host check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/http_client.h"

namespace quor::http {
namespace {

using test_support::ClientResponse;
using test_support::fetch;
using test_support::request_text;
using test_support::TestConnection;

constexpr size_t kLimit = 1024;  // the body limit of these servers

// A server on 127.0.0.1 and a free port, run on a thread of its own. Its routes: POST /take
// and POST /api/github/webhook (each answers the body's size) and GET /open, behind a gate that
// wants "X-Key: ok" on every path but the last two; `handled` counts the handlers run.
class RunningServer {
 public:
  explicit RunningServer(HttpServerOptions options = {}, size_t body_limit = kLimit) {
    Router router;
    router.post("/take", [this](Request& request) {
      ++handled;
      return text_response(200, std::to_string(request.body.size()));
    });
    // Open, as the gate below leaves it, and on a path Basic authentication leaves open.
    router.post("/api/github/webhook", [this](Request& request) {
      ++handled;
      return text_response(200, std::to_string(request.body.size()));
    });
    router.add_inline("GET", "/open", [this](Request& request) {
      ++handled;
      return text_response(200, "open " + request.path + "?" + request.query);
    });
    router.set_gate([](const Request& request) -> std::optional<Response> {
      if (request.path == "/open" || request.path == "/api/github/webhook" ||
          request.headers.get("x-key") == "ok") {
        return std::nullopt;
      }
      return text_response(401, "Authentication required");
    });
    options.body_limit = body_limit;
    options.io_threads = 1;
    options.worker_threads = 2;
    auto server = HttpServer::bind("127.0.0.1", "0", std::move(router), options);
    if (!server) throw std::runtime_error(server.error());
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->run(); });
  }
  ~RunningServer() {
    server_->stop();
    thread_.join();
  }

  uint16_t port() const { return server_->port(); }
  std::atomic<int> handled{0};

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

std::string post_head(size_t length, const std::vector<std::string>& lines = {}) {
  std::string head = "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const std::string& line : lines) head += line + "\r\n";
  return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// Every refusal is decided from the head: it comes back although no byte of the body was sent,
// never after a "100 Continue", and the connection is closed since the body is left unread.
TEST(HttpServerLimitsTest, RefusalsComeFromTheHeadWithoutContinue) {
  RunningServer server;
  const std::string expect = "Expect: 100-continue";
  struct Case {
    std::string name;
    std::string head;
    int status;
  };
  const Case kCases[] = {
      {"no key", post_head(kLimit, {expect}), 401},
      {"no key, over the limit", post_head(10 * kLimit, {expect}), 401},
      {"unknown path",
       "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: ok\r\n" + expect +
           "\r\nContent-Length: 5\r\n\r\n",
       404},
      {"wrong method",
       "PUT /take HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: ok\r\n" + expect +
           "\r\nContent-Length: 5\r\n\r\n",
       405},
      {"over the limit", post_head(kLimit + 1, {"X-Key: ok", expect}), 413},
      {"foreign host",
       "POST /take HTTP/1.1\r\nHost: evil.example\r\nX-Key: ok\r\n" + expect +
           "\r\nContent-Length: 5\r\n\r\n",
       421},
  };
  for (const Case& c : kCases) {
    TestConnection connection(server.port());
    ASSERT_TRUE(connection.send(c.head)) << c.name;
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->header("connection"), "close") << c.name;
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
  }
  EXPECT_EQ(server.handled, 0);

  // Passing every check: the interim answer, then the handler's.
  TestConnection connection(server.port());
  ASSERT_TRUE(connection.send(post_head(kLimit, {"X-Key: ok", expect})));
  const auto interim = connection.read_response();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(connection.send(std::string(kLimit, 'b')));
  const auto answer = connection.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->body, std::to_string(kLimit));

  // A refusal of a request without a body keeps the connection.
  ASSERT_TRUE(connection.send(post_head(0)));
  EXPECT_EQ(connection.read_response()->status, 401);
  ASSERT_TRUE(connection.send(request_text("GET", "/open")));
  EXPECT_EQ(connection.read_response()->status, 200);
}

TEST(HttpServerLimitsTest, MalformedRequestsAreAnsweredAndClosed) {
  RunningServer server;
  const std::string post = "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: ok\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"not HTTP", "NOT HTTP AT ALL\r\n\r\n", 400, "bad request line"},
      {"duplicate length", post + "Content-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400,
       "duplicate Content-Length"},
      {"bad length", post + "Content-Length: 1x\r\n\r\nx", 400, "bad Content-Length"},
      {"length with chunked", post + "Content-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n", 400,
       "Content-Length with Transfer-Encoding"},
      {"no colon", post + "Content-Length 1\r\n\r\nx", 400, "header line without a colon"},
      {"head too large",
       "GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(40 * 1024, 'h') +
           "\r\n\r\n",
       431, "request header fields too large"},
      {"HTTP/2 preface", "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 505, "HTTP version not supported"},
      {"lines ending in LF alone", "GET /open HTTP/1.1\nHost: 127.0.0.1\n\n", 400,
       "bare CR or LF in the request head"},
      {"a line ending in CR alone", "GET /open HTTP/1.1\rHost: 127.0.0.1\r\r", 400,
       "bare CR or LF in the request head"},
      {"bad chunk", post + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", 400, "bad chunk size"},
      {"chunked over the limit", post + "Transfer-Encoding: chunked\r\n\r\n401\r\n", 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const Case& c : kCases) {
    TestConnection connection(server.port());
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
    EXPECT_EQ(answer->header("connection"), "close") << c.name;
    EXPECT_TRUE(connection.closed_by_peer()) << c.name;
  }
  EXPECT_EQ(server.handled, 0);
}

// A chunk extension is never stored: one of many megabytes ends in 400 once the size line
// passes its limit, long before the client is done sending.
TEST(HttpServerLimitsTest, LongChunkExtensionIsRefusedEarly) {
  RunningServer server;
  TestConnection connection(server.port());
  ASSERT_TRUE(connection.send(
      "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: ok\r\nTransfer-Encoding: chunked\r\n\r\n"
      "1;"));
  const std::string piece(64 * 1024, 'e');
  size_t sent = 0;
  while (sent < 64u * 1024 * 1024 && connection.send(piece)) sent += piece.size();
  const auto answer = connection.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  EXPECT_EQ(answer->body, "chunk size line too long");
  EXPECT_EQ(server.handled, 0);
}

// Bodies count against the budget from their head on (a chunked one at the whole limit) until
// their handler is done; a body that does not fit is refused at once with 503.
TEST(HttpServerLimitsTest, BodiesInFlightShareOneBudget) {
  HttpServerOptions options;
  options.body_budget = 2 * kLimit;
  RunningServer server(options);
  const std::string expect = "Expect: 100-continue";

  TestConnection first(server.port());
  ASSERT_TRUE(first.send(
      "POST /take HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: ok\r\nTransfer-Encoding: chunked\r\n" +
      expect + "\r\n\r\n"));
  ASSERT_EQ(first.read_response()->status, 100);
  TestConnection second(server.port());
  ASSERT_TRUE(second.send(post_head(kLimit, {"X-Key: ok", expect})));
  ASSERT_EQ(second.read_response()->status, 100);

  {
    TestConnection third(server.port());
    ASSERT_TRUE(third.send(post_head(1, {"X-Key: ok"}) + "x"));
    const auto busy = third.read_response();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 503);
    EXPECT_EQ(busy->header("retry-after"), "1");
    EXPECT_TRUE(third.closed_by_peer());
  }

  ASSERT_TRUE(first.send("3\r\nabc\r\n0\r\n\r\n"));
  EXPECT_EQ(first.read_response()->body, "3");
  // The first body's share is back once its handler returned.
  const auto fits = fetch(server.port(), "POST", "/take", {"X-Key: ok"}, "xy");
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->body, "2");
  ASSERT_TRUE(second.send(std::string(kLimit, 's')));
  EXPECT_EQ(second.read_response()->body, std::to_string(kLimit));
}

// A body's share grows as its bytes arrive, not by its declared length: slow senders of large
// bodies hold only what they have sent, and a body that finds no room for its next step is
// answered 503.
TEST(HttpServerLimitsTest, BodiesHoldWhatHasArrivedNotWhatIsDeclared) {
  constexpr size_t kStep = 64 * 1024;
  constexpr size_t kLarge = 5 * kStep / 2;  // three of them are more than the budget
  HttpServerOptions options;
  options.body_budget = 4 * kStep;
  RunningServer server(options, 1024 * 1024);

  std::vector<std::unique_ptr<TestConnection>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(std::make_unique<TestConnection>(server.port()));
    ASSERT_TRUE(senders.back()->send(post_head(kLarge, {"X-Key: ok", "Expect: 100-continue"})));
    ASSERT_EQ(senders.back()->read_response()->status, 100);
    ASSERT_TRUE(senders.back()->send("started"));
  }
  // Three declared megabytes, a few bytes held: a small body still fits.
  const auto small = fetch(server.port(), "POST", "/take", {"X-Key: ok"}, "small");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "5");

  // The first sender's next bytes need two more steps; one is left.
  senders.front()->send(std::string(2 * kStep, 'b'));
  const auto busy = senders.front()->read_response();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Too many request bodies are being received at once; try again shortly.");
  senders.erase(senders.begin());

  // Its share is back: the second sender may now take the rest of its body.
  ASSERT_TRUE(senders.front()->send(std::string(kLarge - 7, 'c')));
  const auto whole = senders.front()->read_response();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->body, std::to_string(kLarge));
}

// The routes Basic authentication leaves open have a budget of their own: bodies held there
// never take the room of the guarded routes' bodies, nor the other way round.
TEST(HttpServerLimitsTest, OpenRoutesHaveABodyBudgetOfTheirOwn) {
  HttpServerOptions options;
  options.body_budget = kLimit;
  options.open_body_budget = kLimit;
  RunningServer server(options);
  const std::string expect = "Expect: 100-continue";
  const std::string hook_head = "POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                expect + "\r\nContent-Length: " + std::to_string(kLimit) +
                                "\r\n\r\n";

  TestConnection hook(server.port());
  ASSERT_TRUE(hook.send(hook_head));
  ASSERT_EQ(hook.read_response()->status, 100);
  {
    TestConnection second_hook(server.port());
    ASSERT_TRUE(second_hook.send(hook_head));
    const auto busy = second_hook.read_response();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 503);
  }
  TestConnection guarded(server.port());
  ASSERT_TRUE(guarded.send(post_head(kLimit, {"X-Key: ok", expect})));
  ASSERT_EQ(guarded.read_response()->status, 100);
  {
    TestConnection second_guarded(server.port());
    ASSERT_TRUE(second_guarded.send(post_head(kLimit, {"X-Key: ok", expect})));
    EXPECT_EQ(second_guarded.read_response()->status, 503);
  }

  ASSERT_TRUE(hook.send(std::string(kLimit, 'h')));
  EXPECT_EQ(hook.read_response()->body, std::to_string(kLimit));
  ASSERT_TRUE(guarded.send(std::string(kLimit, 'g')));
  EXPECT_EQ(guarded.read_response()->body, std::to_string(kLimit));
}

// A body must keep to a minimum rate: one that brings less than the least in a window is cut
// with 408, whichever budget it draws on, and the connection is closed.
TEST(HttpServerLimitsTest, ABodySlowerThanTheMinimumRateIsCut) {
  HttpServerOptions options;
  options.min_body_bytes = 64;
  options.min_body_window = std::chrono::milliseconds(200);
  RunningServer server(options);
  for (const std::string& head :
       {post_head(kLimit, {"X-Key: ok"}),
        std::string("POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                    "Transfer-Encoding: chunked\r\n\r\n")}) {
    TestConnection connection(server.port());
    ASSERT_TRUE(connection.send(head + "10"));
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value()) << head;
    EXPECT_EQ(answer->status, 408);
    EXPECT_EQ(answer->body, "The request body arrived too slowly.");
    EXPECT_EQ(answer->header("connection"), "close");
    EXPECT_TRUE(connection.closed_by_peer());
  }
  EXPECT_EQ(server.handled, 0);
}

// At the cap a new connection takes the place of the one that has waited longest for a complete
// request head: idle after an answer, silent, or part way through its head, in that order.
TEST(HttpServerLimitsTest, AtTheCapTheLongestWaitingConnectionMakesRoom) {
  HttpServerOptions options;
  options.max_connections = 3;
  RunningServer server(options);

  TestConnection idle(server.port());
  ASSERT_TRUE(idle.send(request_text("GET", "/open")));
  ASSERT_EQ(idle.read_response()->status, 200);  // kept alive, waiting for its next request
  TestConnection silent(server.port());
  TestConnection partial(server.port());
  ASSERT_TRUE(partial.send("GET /open HTTP/1.1\r\nHo"));

  // Each newcomer stays open, at the back of the line.
  std::vector<std::unique_ptr<TestConnection>> newcomers;
  for (TestConnection* oldest : {&idle, &silent, &partial}) {
    newcomers.push_back(std::make_unique<TestConnection>(server.port()));
    ASSERT_TRUE(newcomers.back()->send(request_text("GET", "/open")));
    const auto served = newcomers.back()->read_response();
    ASSERT_TRUE(served.has_value());
    EXPECT_EQ(served->status, 200);
    EXPECT_TRUE(oldest->closed_by_peer());
  }
}

// Connections busy with a request keep their places: beyond the cap a new one is refused.
TEST(HttpServerLimitsTest, ConnectionsBeyondTheCapAreRefusedWhenAllAreBusy) {
  HttpServerOptions options;
  options.max_connections = 3;
  RunningServer server(options);

  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TestConnection>(server.port()));
    ASSERT_TRUE(held.back()->send(post_head(10, {"X-Key: ok", "Expect: 100-continue"})));
    ASSERT_EQ(held.back()->read_response()->status, 100);  // its body is being read
  }
  // Answered at once, before the client says anything.
  TestConnection over(server.port());
  const auto refused = over.read_response();
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->status, 503);
  EXPECT_EQ(refused->body, "Too many connections; try again shortly.");

  // A connection that ends frees its place.
  held.pop_back();
  bool served = false;
  for (int i = 0; i < 100 && !served; ++i) {
    const auto again = fetch(server.port(), "GET", "/open");
    served = again && again->status == 200;
    if (!served) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(served);
  // The others are still served.
  ASSERT_TRUE(held.front()->send("0123456789"));
  EXPECT_EQ(held.front()->read_response()->body, "10");
}

TEST(HttpServerLimitsTest, IdleAndSlowConnectionsAreClosed) {
  HttpServerOptions options;
  options.idle_timeout = std::chrono::milliseconds(200);
  options.head_timeout = std::chrono::milliseconds(400);
  options.body_timeout = std::chrono::milliseconds(400);
  RunningServer server(options);
  using Clock = std::chrono::steady_clock;

  // Kept alive after an answer, then idle.
  {
    TestConnection connection(server.port());
    ASSERT_TRUE(connection.send(request_text("GET", "/open")));
    ASSERT_EQ(connection.read_response()->status, 200);
    const auto start = Clock::now();
    EXPECT_TRUE(connection.closed_by_peer());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(3));
  }
  // Connected, never a byte.
  {
    TestConnection connection(server.port());
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // A head trickling in: the deadline runs from its first byte, however often bytes come.
  {
    TestConnection connection(server.port());
    const std::string head = request_text("GET", "/open");
    const auto start = Clock::now();
    bool closed = false;
    for (const char c : head) {
      if (!connection.send(std::string(1, c))) {
        closed = true;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!closed) {
      const auto answer = connection.read_response();
      closed = !answer.has_value();
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(4));
  }
  // A body that stops coming.
  {
    TestConnection connection(server.port());
    ASSERT_TRUE(connection.send(post_head(10, {"X-Key: ok"}) + "abc"));
    EXPECT_FALSE(connection.read_response().has_value());
  }
  EXPECT_EQ(server.handled, 1);  // the first request only
}

TEST(HttpServerLimitsTest, HostCheckComesFirstAndAbsoluteTargetsRouteByPath) {
  RunningServer server;
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;
  };
  const Case kCases[] = {
      {"absolute form names the host",
       "GET http://127.0.0.1:1/open?a=1 HTTP/1.1\r\nHost: x\r\n\r\n", 200, "open /open?a=1"},
      {"absolute form without a path", "GET HTTP://localhost HTTP/1.1\r\nX-Key: ok\r\n\r\n", 404,
       ""},
      {"absolute form of a foreign host",
       "GET http://evil.example/open HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 421,
       R"({"error":"Host evil.example is not served here; set QUOR_ALLOWED_HOSTS to allow it."})"},
      {"foreign host before the gate", "POST /take HTTP/1.1\r\nHost: evil.example:80\r\n\r\n", 421,
       R"({"error":"Host evil.example is not served here; set QUOR_ALLOWED_HOSTS to allow it."})"},
      {"HTTP/1.1 without Host", "GET /open HTTP/1.1\r\n\r\n", 421,
       R"({"error":"Host  is not served here; set QUOR_ALLOWED_HOSTS to allow it."})"},
      {"HTTP/1.0 without Host from this machine", "GET /open HTTP/1.0\r\n\r\n", 200, "open /open?"},
  };
  for (const Case& c : kCases) {
    TestConnection connection(server.port());
    ASSERT_TRUE(connection.send(c.request)) << c.name;
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name;
  }

  HttpServerOptions open;
  open.hosts = HostPolicy::any_host();
  RunningServer any(open);
  const auto served =
      fetch(any.port(), "GET", "/open", {"Host: evil.example"});  // a second Host line
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 400);  // two Host fields are malformed whatever the policy
  TestConnection connection(any.port());
  ASSERT_TRUE(connection.send("GET /open HTTP/1.1\r\nHost: evil.example\r\n\r\n"));
  EXPECT_EQ(connection.read_response()->status, 200);
}

}  // namespace
}  // namespace quor::http
