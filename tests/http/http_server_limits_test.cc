// The server under hostile or broken input: decisions from the head, malformed requests, the
// budget for bodies in flight, the connection cap, time-outs and the Host check.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/crowd.h"
#include "support/http_client.h"

namespace quor::http {
namespace {

using test_support::ClientResponse;
using test_support::fetch;
using test_support::request_text;
using test_support::TestConnection;

constexpr size_t kLimit = 1024;  // the body limit of these servers

// A server on 127.0.0.1 and a free port, run on a thread of its own. Its routes: POST /take
// and POST /api/github/webhook (each answers the body's size), POST /capacity (the body's size
// and its buffer's capacity) and GET /open, behind a gate that wants "X-Key: ok" on every path
// but the webhook and /open; `handled` counts the handlers run. GET /hold holds the server's
// only I/O thread until release(). Without `run`, it listens (the kernel queues its clients)
// and serves once run() is called.
class RunningServer {
 public:
  explicit RunningServer(HttpServerOptions options = {}, size_t body_limit = kLimit,
                         bool run = true) {
    Router router;
    router.post("/take", [this](Request& request) {
      ++handled;
      return text_response(200, std::to_string(request.body.size()));
    });
    router.post("/capacity", [](Request& request) {
      return text_response(
          200, std::to_string(request.body.size()) + " " + std::to_string(request.body.capacity()));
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
    router.add_inline("GET", "/hold", [this](Request&) {
      std::unique_lock lock(hold_mutex_);
      holding_ = true;
      hold_changed_.notify_all();
      hold_changed_.wait(lock, [this] { return released_; });
      return text_response(200, "held");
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
    if (run) this->run();
  }
  ~RunningServer() {
    release();
    server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  void run() {
    thread_ = std::thread([this] { server_->run(); });
  }

  uint16_t port() const { return server_->port(); }
  // Waits (a generous while) until a GET /hold holds the I/O thread.
  bool holding() {
    std::unique_lock lock(hold_mutex_);
    return hold_changed_.wait_for(lock, std::chrono::seconds(30), [this] { return holding_; });
  }
  void release() {
    const std::lock_guard lock(hold_mutex_);
    released_ = true;
    hold_changed_.notify_all();
  }
  HttpServerStats stats() const { return server_->stats(); }
  // Waits (a generous while) until the server's accounting satisfies `holds`.
  bool stats_come_to(const std::function<bool(const HttpServerStats&)>& holds) const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holds(stats())) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
  std::atomic<int> handled{0};

 private:
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
  std::mutex hold_mutex_;
  std::condition_variable hold_changed_;
  bool holding_ = false;
  bool released_ = false;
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
      {"from another site", post_head(kLimit, {"X-Key: ok", "Origin: http://evil.test", expect}),
       403},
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

// A body holds a buffer for what has arrived, not for what it declares, against one budget,
// until its handler is done; a body that finds no room for what arrives is answered 503.
TEST(HttpServerLimitsTest, BodiesHoldWhatHasArrivedAgainstOneBudget) {
  constexpr size_t kStep = 64 * 1024;
  constexpr size_t kLarge = 5 * kStep / 2;  // three of them are more than the budget
  HttpServerOptions options;
  options.body_budget = 4 * kStep;
  // A byte a minute: every body here keeps the minimum rate, and is proven work.
  options.min_body_bytes = 1;
  options.min_body_window = std::chrono::minutes(1);
  RunningServer server(options, 1024 * 1024);
  std::vector<std::unique_ptr<TestConnection>> senders;
  for (int i = 0; i < 3; ++i) {
    senders.push_back(std::make_unique<TestConnection>(server.port()));
    ASSERT_TRUE(senders.back()->send(post_head(kLarge, {"X-Key: ok", "Expect: 100-continue"})));
    ASSERT_EQ(senders.back()->read_response()->status, 100);
    ASSERT_TRUE(senders.back()->send("started"));
  }
  // Three declared bodies larger than the budget, a few bytes held: a small body still fits.
  const auto small = fetch(server.port(), "POST", "/take", {"X-Key: ok"}, "small");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->body, "5");
  EXPECT_LT(server.stats().body_bytes, kStep);

  ASSERT_TRUE(senders[0]->send(std::string(2 * kStep, 'a')));
  ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.body_bytes >= 2 * kStep; }));
  // Two more steps do not fit beside the first sender's.
  ASSERT_TRUE(senders[1]->send(std::string(2 * kStep, 'b')));
  const auto busy = senders[1]->read_response();
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, "Too many request bodies are being received at once; try again shortly.");
  EXPECT_EQ(busy->header("retry-after"), "1");

  // The others finish, each share given back when its handler is done.
  ASSERT_TRUE(senders[0]->send(std::string(kLarge - 7 - 2 * kStep, 'a')));
  EXPECT_EQ(senders[0]->read_response()->body, std::to_string(kLarge));
  ASSERT_TRUE(senders[2]->send(std::string(kLarge - 7, 'c')));
  EXPECT_EQ(senders[2]->read_response()->body, std::to_string(kLarge));
  EXPECT_TRUE(server.stats_come_to([](const auto& now) { return now.body_bytes == 0; }));
}

// When the open routes' budget is full, the slowest of its bodies still arriving is cut with
// 503 to make room: a delivery sent at once is taken, and a body slower than all the others
// that needs more room is the one refused.
TEST(HttpServerLimitsTest, AFullOpenBudgetCutsItsSlowestBody) {
  constexpr size_t kHeld = 16 * 1024;
  HttpServerOptions options;
  // Each slow body declares a byte more than it sends, which its buffer may hold too.
  options.open_body_budget = 4 * (kHeld + 1);
  RunningServer server(options, 1024 * 1024);
  const auto hook_head = [](size_t length) {
    return "POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(length) + "\r\n\r\n";
  };

  // Four senders fill the budget, each begun later than the one before: the first is the
  // slowest (the same bytes over the longest time).
  std::vector<std::unique_ptr<TestConnection>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<TestConnection>(server.port(), std::chrono::seconds(30)));
    ASSERT_TRUE(slow.back()->send(hook_head(kHeld + 1) + std::string(kHeld, 's')));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(server.stats_come_to([](const auto& now) {
    return now.open_body_bytes >= 4 * kHeld;
  })) << server.stats().open_body_bytes;

  // Slower than all of them: a few bytes after a long wait. It is refused; they are not.
  {
    TestConnection slowest(server.port());
    ASSERT_TRUE(slowest.send(hook_head(1024)));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(slowest.send(std::string(100, 'w')));
    const auto refused = slowest.read_response();
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->status, 503);
  }
  EXPECT_GE(server.stats().open_body_bytes, 4 * kHeld);

  // A delivery sent at once takes the place of the slowest body.
  const auto delivered = fetch(server.port(), "POST", "/api/github/webhook", {},
                               std::string(kHeld / 2, 'd'), std::chrono::seconds(30));
  ASSERT_TRUE(delivered.has_value());
  EXPECT_EQ(delivered->status, 200);
  EXPECT_EQ(delivered->body, std::to_string(kHeld / 2));
  const auto cut = slow.front()->read_response();
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->status, 503);
  // One body was cut, the three others hold their shares.
  EXPECT_TRUE(server.stats_come_to([](const auto& now) {
    return now.open_body_bytes >= 3 * kHeld && now.open_body_bytes < 4 * kHeld;
  }));
  EXPECT_EQ(server.handled, 1);
}

// A body's buffer is its share: arriving in pieces, a body as large as the whole budget is
// taken in a buffer no larger than the budget, however its framing.
TEST(HttpServerLimitsTest, ABodysBufferNeverOutgrowsItsShare) {
  constexpr size_t kBody = 192 * 1024;
  constexpr size_t kPiece = 16 * 1024;
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case c : {Case{"length", false}, Case{"chunked", true}}) {
    HttpServerOptions options;
    // A chunked body's framing is held for a moment too.
    options.body_budget = kBody + (c.chunked ? 1024 : 0);
    RunningServer server(options, 1024 * 1024);
    TestConnection connection(server.port());
    const std::string head = "POST /capacity HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Key: ok\r\n";
    ASSERT_TRUE(connection.send(
        head + (c.chunked ? "Transfer-Encoding: chunked\r\n\r\n"
                          : "Content-Length: " + std::to_string(kBody) + "\r\n\r\n")))
        << c.name;
    for (size_t sent = 0; sent < kBody; sent += kPiece) {
      const std::string piece(kPiece, 'p');
      ASSERT_TRUE(connection.send(c.chunked ? "4000\r\n" + piece + "\r\n" : piece)) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // in pieces, as they come
    }
    if (c.chunked) {
      ASSERT_TRUE(connection.send("0\r\n\r\n")) << c.name;
    }
    const auto answer = connection.read_response();
    ASSERT_TRUE(answer.has_value()) << c.name;
    ASSERT_EQ(answer->status, 200) << c.name << ": " << answer->body;
    const size_t space = answer->body.find(' ');
    ASSERT_NE(space, std::string::npos) << c.name;
    EXPECT_EQ(answer->body.substr(0, space), std::to_string(kBody)) << c.name;
    EXPECT_LE(std::stoul(answer->body.substr(space + 1)), options.body_budget) << c.name;
  }
}

// The routes Basic authentication leaves open have a budget of their own: bodies held there
// never take the room of the guarded routes' bodies, nor the other way round.
TEST(HttpServerLimitsTest, OpenRoutesHaveABodyBudgetOfTheirOwn) {
  constexpr size_t kBody = 64 * 1024;
  constexpr size_t kPart = 48 * 1024;
  HttpServerOptions options;
  options.body_budget = kBody;
  options.open_body_budget = kBody;
  RunningServer server(options, kBody);

  TestConnection hook(server.port());
  ASSERT_TRUE(
      hook.send("POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                "Content-Length: " +
                std::to_string(kBody) + "\r\n\r\n" + std::string(kPart, 'h')));
  TestConnection guarded(server.port());
  ASSERT_TRUE(guarded.send(post_head(kBody, {"X-Key: ok"}) + std::string(kPart, 'g')));
  ASSERT_TRUE(server.stats_come_to(
      [&](const auto& now) { return now.open_body_bytes >= kPart && now.body_bytes >= kPart; }));

  // The guarded budget has less than this left; the room in the open one is not its to take.
  {
    TestConnection second(server.port());
    ASSERT_TRUE(second.send(post_head(kBody - kPart + 1, {"X-Key: ok"}) +
                            std::string(kBody - kPart + 1, 'x')));
    const auto busy = second.read_response();
    ASSERT_TRUE(busy.has_value());
    EXPECT_EQ(busy->status, 503);
  }
  ASSERT_TRUE(hook.send(std::string(kBody - kPart, 'h')));
  EXPECT_EQ(hook.read_response()->body, std::to_string(kBody));
  ASSERT_TRUE(guarded.send(std::string(kBody - kPart, 'g')));
  EXPECT_EQ(guarded.read_response()->body, std::to_string(kBody));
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

// At the cap a new connection takes the place of one that holds no proven work: first one
// lingering after a refusal, then the silent ones (idle after an answer, or never a byte), the
// longest waiting first. One that brought bytes lately goes after every silent one; once its
// bytes have stopped for longer than the grace, it goes by its age among them.
TEST(HttpServerLimitsTest, AtTheCapOnlyUnprovenConnectionsMakeRoom) {
  HttpServerOptions options;
  options.max_connections = 4;
  options.progress_grace = std::chrono::seconds(3);
  RunningServer server(options);

  TestConnection lingering(server.port());
  ASSERT_TRUE(lingering.send(post_head(100)));  // refused without its body, which never comes
  ASSERT_EQ(lingering.read_response()->status, 401);
  TestConnection idle(server.port());
  ASSERT_TRUE(idle.send(request_text("GET", "/open")));
  ASSERT_EQ(idle.read_response()->status, 200);  // kept alive, waiting for its next request
  TestConnection silent(server.port());
  // An open route's body under way, not proven until its handler has it.
  TestConnection hook(server.port());
  ASSERT_TRUE(hook.send(
      "POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nx"));
  ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.connections == 4; }));
  // Silent for longer than a newcomer's grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Each newcomer is served and stays, idle, at the back of the silent ones.
  std::vector<std::unique_ptr<TestConnection>> newcomers;
  const auto newcomer_served = [&] {
    newcomers.push_back(std::make_unique<TestConnection>(server.port()));
    if (!newcomers.back()->send(request_text("GET", "/open"))) return false;
    const auto served = newcomers.back()->read_response();
    return served && served->status == 200;
  };
  for (TestConnection* oldest : {&lingering, &idle, &silent}) {
    ASSERT_TRUE(newcomer_served());
    EXPECT_TRUE(oldest->closed_by_peer());
  }
  // The body brought a byte lately: the first idle newcomer goes instead, once it has waited
  // longer than a newcomer's grace.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_TRUE(newcomer_served());
  EXPECT_TRUE(newcomers.front()->closed_by_peer());
  // Its bytes have stopped: it is older than every silent one now.
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  ASSERT_TRUE(newcomer_served());
  EXPECT_TRUE(hook.closed_by_peer());
  EXPECT_LE(server.stats().peak_connections, 4u);
}

// `requests` GETs of /open, one after another, each on a new connection and its head sent in
// three pieces with `pause` after each: the number answered 200.
int served_in_pieces(uint16_t port, int requests, std::chrono::milliseconds pause) {
  int served = 0;
  for (int i = 0; i < requests; ++i) {
    TestConnection client(port, std::chrono::seconds(30));
    const std::string head = request_text("GET", "/open");
    const size_t third = head.size() / 3;
    bool sent = true;
    for (const std::string_view piece :
         {std::string_view(head).substr(0, third), std::string_view(head).substr(third, third),
          std::string_view(head).substr(2 * third)}) {
      sent = sent && client.send(piece);
      std::this_thread::sleep_for(pause);
    }
    const auto answer = sent ? client.read_response() : std::nullopt;
    if (answer && answer->status == 200) ++served;
  }
  return served;
}

// A flood of new connections that send nothing closes its own members, not a client sending
// its head in pieces, however long that client has been at it.
TEST(HttpServerLimitsTest, SilentNewcomersDoNotCloseAHeadArrivingInPieces) {
  HttpServerOptions options;
  options.max_connections = 128;
  RunningServer server(options);

  test_support::Opener flood(server.port(), 1000);
  constexpr int kRequests = 5;
  EXPECT_EQ(served_in_pieces(server.port(), kRequests, std::chrono::milliseconds(300)), kRequests);
  // The flood did fill the places and was closed to make room.
  EXPECT_GT(flood.closed_by_server(), 100u);
}

// A server that falls behind with accepting takes a backlog of silent connections from the
// listening socket's queue at once. They have had time to speak since they were made, so they
// are not newcomers whose first bytes may be on their way: they are closed to make room, not a
// head that keeps coming.
TEST(HttpServerLimitsTest, ABacklogOfSilentConnectionsIsNotTakenForNewcomers) {
  HttpServerOptions options;
  options.max_connections = 4;
  RunningServer server(options, kLimit, /*run=*/false);

  // Queued in this order: a head part way through, then more silent connections than places.
  TestConnection head(server.port());
  ASSERT_TRUE(head.send("GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  std::vector<std::unique_ptr<TestConnection>> silent;
  for (size_t i = 0; i < options.max_connections; ++i) {
    silent.push_back(std::make_unique<TestConnection>(server.port()));
    ASSERT_TRUE(silent.back()->connected());
  }
  // Older than a newcomer's grace before the server takes the first of them.
  std::this_thread::sleep_for(4 * options.first_bytes_grace);
  server.run();

  // The server reads the head's bytes as it takes it; the last silent one takes the place of
  // the first.
  EXPECT_TRUE(silent.front()->closed_by_peer());
  ASSERT_TRUE(head.send("\r\n"));
  const auto answer = head.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_LE(server.stats().peak_connections, options.max_connections);
}

// A client silent for a while whose request has come, while the server was busy elsewhere and
// read nothing, has spoken: a newcomer taken first does not close it as silent, but a head that
// has been coming for longer.
TEST(HttpServerLimitsTest, AClientWhoseRequestCameUnreadIsNotSilent) {
  HttpServerOptions options;
  options.max_connections = 3;
  RunningServer server(options);
  TestConnection client(server.port());
  ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.connections == 1; }));
  TestConnection head(server.port());
  ASSERT_TRUE(head.send("GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\n"));
  ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.head_bytes > 0; }));
  // The client silent for longer than a newcomer's grace.
  std::this_thread::sleep_for(4 * options.first_bytes_grace);
  TestConnection holder(server.port());
  ASSERT_TRUE(holder.send(request_text("GET", "/hold", {"X-Key: ok"})));
  ASSERT_TRUE(server.holding());

  // While the server is held: a newcomer, then the client's request.
  TestConnection newcomer(server.port());
  ASSERT_TRUE(newcomer.connected());
  ASSERT_TRUE(client.send(request_text("GET", "/open")));
  server.release();
  const auto answer = client.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(holder.read_response()->status, 200);
  EXPECT_TRUE(head.closed_by_peer());
  EXPECT_LE(server.stats().peak_connections, options.max_connections);
}

// The cap holds under connections opened and closed from many threads at once, and every place
// is given back: the server counts none once all have gone.
TEST(HttpServerLimitsTest, TheCapHoldsUnderConcurrentOpensAndCloses) {
  constexpr size_t kCap = 8;
  HttpServerOptions options;
  options.max_connections = kCap;
  RunningServer server(options);
  // Every place taken before the churn begins, so that the cap is reached however the threads
  // are scheduled; the churn then closes these silent ones to make room.
  std::vector<std::unique_ptr<TestConnection>> first;
  for (size_t n = 0; n < kCap; ++n)
    first.push_back(std::make_unique<TestConnection>(server.port()));
  ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.connections == kCap; }))
      << server.stats().connections << " places taken";

  constexpr int kThreads = 16;
  constexpr int kEach = 60;
  std::atomic<int> answered{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        TestConnection connection(server.port());
        switch ((t + i) % 3) {
          case 0: {  // a request, answered or refused for want of a place
            if (!connection.send(request_text("GET", "/open"))) break;
            const auto answer = connection.read_response();
            if (answer && answer->status == 200) ++answered;
            if (answer && answer->status == 503) ++refused;
            break;
          }
          case 1:  // part of a head, then gone
            connection.send("GET /open HT");
            [[fallthrough]];
          default:  // silent for a moment, then gone
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            break;
        }
      }
    });
  }
  for (std::thread& client : clients) client.join();
  first.clear();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(server.stats().peak_connections, kCap);
  EXPECT_TRUE(server.stats_come_to([](const auto& now) { return now.connections == 0; }))
      << server.stats().connections << " places still taken";
}

// Heads being received share a budget: a head that finds no room closes the one whose last
// bytes are oldest, and a connection that has sent nothing holds none of it.
TEST(HttpServerLimitsTest, HeadsShareABudget) {
  HttpServerOptions options;
  options.head_budget = 16 * 1024;
  RunningServer server(options);
  const std::string padding = "X-Padding: " + std::string(10 * 1024, 'p') + "\r\n";

  std::vector<std::unique_ptr<TestConnection>> silent;
  for (int i = 0; i < 20; ++i) silent.push_back(std::make_unique<TestConnection>(server.port()));
  ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.connections == 20; }));
  EXPECT_EQ(server.stats().head_bytes, 0u);

  TestConnection first(server.port());
  ASSERT_TRUE(first.send("GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding));
  ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.head_bytes >= 10 * 1024; }));
  TestConnection second(server.port());
  ASSERT_TRUE(second.send("GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding + "\r\n"));
  const auto answer = second.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(first.closed_by_peer());
  EXPECT_TRUE(server.stats_come_to([](const auto& now) { return now.head_bytes < 1024; }));

  // Larger than the whole budget, with no other head to close: its own connection goes.
  TestConnection huge(server.port());
  ASSERT_TRUE(huge.send("GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding + padding));
  EXPECT_FALSE(huge.read_response().has_value());
}
// Heads that grow toward the head limit, 300 bytes every 250 ms, fill the head budget; the head
// closed for them is one that weighs most (what it holds, times the time since its first byte),
// never a head that started lately and keeps coming: a client sending its head in pieces, a
// little slower than the crowd steps, is answered every time.
TEST(HttpServerLimitsTest, GrowingHeadsDoNotCloseAHeadArrivingInPieces) {
  HttpServerOptions options;
  options.head_budget = 256 * 1024;
  RunningServer server(options);
  test_support::Crowd crowd(
      server.port(), 64, "",
      "GET /open HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Padding: " + std::string(40'000, 'p'), 300,
      /*hold=*/false, std::chrono::milliseconds(250));
  // The budget is full: heads are being closed.
  ASSERT_TRUE(crowd.wait_for(1, std::chrono::seconds(60)));

  constexpr int kRequests = 5;
  EXPECT_EQ(served_in_pieces(server.port(), kRequests, std::chrono::milliseconds(400)), kRequests);
  EXPECT_GT(crowd.closed_by_server(), 10u);
  EXPECT_LE(server.stats().head_bytes, options.head_budget);
}

// Connections busy with a request keep their places: beyond the cap a new one is refused.
TEST(HttpServerLimitsTest, ConnectionsBeyondTheCapAreRefusedWhenAllAreBusy) {
  HttpServerOptions options;
  options.max_connections = 3;
  // A byte a minute: the bodies below keep the minimum rate.
  options.min_body_bytes = 1;
  options.min_body_window = std::chrono::minutes(1);
  RunningServer server(options);

  std::vector<std::unique_ptr<TestConnection>> held;
  for (int i = 0; i < 3; ++i) {
    held.push_back(std::make_unique<TestConnection>(server.port()));
    ASSERT_TRUE(held.back()->send(post_head(100, {"X-Key: ok", "Expect: 100-continue"})));
    ASSERT_EQ(held.back()->read_response()->status, 100);  // its body is being read
    ASSERT_TRUE(held.back()->send(std::string(50, 'b')));
  }
  // Each holds a buffer for its body, having read the first half of it.
  ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.body_bytes == 300; }));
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
  ASSERT_TRUE(held.front()->send(std::string(50, 'b')));
  EXPECT_EQ(held.front()->read_response()->body, "100");
}

// A body behind the minimum rate so far is not proven work, whether its route is guarded or
// open: in a full budget it is cut for a body that keeps the rate, and at the cap it is closed
// for a newcomer. A body keeping the rate is not.
TEST(HttpServerLimitsTest, BodiesBehindTheMinimumRateMakeRoom) {
  // Half of 32 KiB at once: ahead of the minimum rate (16 KiB in 10 s) for 10 s.
  const std::string ahead_head = post_head(32 * 1024, {"X-Key: ok"});
  const std::string ahead_part(16 * 1024, 'a');
  // 100 bytes of 8 KiB, in a buffer of 4 KiB: behind the rate once 61 ms have passed.
  const std::string behind_body(100, 'b');
  const auto behind_now = [] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); };
  {
    HttpServerOptions options;
    options.body_budget = 36 * 1024;
    RunningServer server(options, 64 * 1024);
    TestConnection ahead(server.port(), std::chrono::seconds(30));
    ASSERT_TRUE(ahead.send(ahead_head + ahead_part));
    TestConnection behind(server.port(), std::chrono::seconds(30));
    ASSERT_TRUE(behind.send(post_head(8 * 1024, {"X-Key: ok"}) + behind_body));
    ASSERT_TRUE(server.stats_come_to([](const auto& now) { return now.body_bytes >= 20 * 1024; }));
    behind_now();

    // A third body needs more room than is left: the body behind gives its share up.
    const auto taken = fetch(server.port(), "POST", "/take", {"X-Key: ok"},
                             std::string(20 * 1024, 't'), std::chrono::seconds(30));
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->body, std::to_string(20 * 1024));
    const auto cut = behind.read_response();
    ASSERT_TRUE(cut.has_value());
    EXPECT_EQ(cut->status, 503);
    ASSERT_TRUE(ahead.send(ahead_part));
    EXPECT_EQ(ahead.read_response()->body, std::to_string(32 * 1024));
  }
  const std::string hook_head =
      "POST /api/github/webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 8192\r\n\r\n";
  for (const std::string& behind_head : {post_head(8 * 1024, {"X-Key: ok"}), hook_head}) {
    HttpServerOptions options;
    options.max_connections = 2;
    RunningServer server(options, 64 * 1024);
    TestConnection ahead(server.port(), std::chrono::seconds(30));
    ASSERT_TRUE(ahead.send(ahead_head + ahead_part));
    TestConnection behind(server.port(), std::chrono::seconds(30));
    ASSERT_TRUE(behind.send(behind_head + behind_body));
    ASSERT_TRUE(server.stats_come_to(
        [](const auto& now) { return now.body_bytes + now.open_body_bytes >= 20 * 1024; }));
    behind_now();

    const auto newcomer = fetch(server.port(), "GET", "/open");
    ASSERT_TRUE(newcomer.has_value()) << behind_head;
    EXPECT_EQ(newcomer->status, 200) << behind_head;
    EXPECT_TRUE(behind.closed_by_peer()) << behind_head;
    ASSERT_TRUE(ahead.send(ahead_part));
    EXPECT_EQ(ahead.read_response()->body, std::to_string(32 * 1024)) << behind_head;
  }
}

// Answers being written share a budget: a reader that takes nothing holds its answer only until
// another answer needs the room.
TEST(HttpServerLimitsTest, AnswersShareABudgetThatReadersWhoDoNotReadGiveUp) {
  constexpr size_t kAnswer = 6 * 1024 * 1024;  // more than loopback sockets take from a writer
  HttpServerOptions options;
  options.answer_budget = 8 * 1024 * 1024;
  Router router;
  router.get("/large", [](Request&) { return text_response(200, std::string(kAnswer, 'x')); });
  options.io_threads = 1;
  auto bound = HttpServer::bind("127.0.0.1", "0", std::move(router), options);
  ASSERT_TRUE(bound.has_value()) << bound.error();
  std::unique_ptr<HttpServer> server = std::move(*bound);
  std::thread serving([&] { server->run(); });

  TestConnection idle(server->port(), std::chrono::seconds(30));
  ASSERT_TRUE(idle.send(request_text("GET", "/large")));
  const auto held_until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server->stats().answer_bytes < kAnswer && std::chrono::steady_clock::now() < held_until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_GE(server->stats().answer_bytes, kAnswer);

  const auto read = fetch(server->port(), "GET", "/large", {}, "", std::chrono::seconds(30));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->body.size(), kAnswer);
  EXPECT_LE(server->stats().peak_answer_bytes, options.answer_budget);
  // The idle reader was cut off: what it reads now ends short of its answer.
  const auto cut = idle.read_response();
  EXPECT_FALSE(cut.has_value() && cut->body.size() == kAnswer);
  server->stop();
  serving.join();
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
