/*
 * Tests an HTTP server bound to the loopback address on a port the OS picks, driving it with raw
 * socket bytes so that response framing can be checked exactly. The fixture builds a router,
 * binds, and runs the server's blocking loop on a thread of its own. TearDown first releases any
 * `/wait` handler still blocked on the condition variable, then stops the server and joins the
 * thread. The tests cover keep-alive and pipelining, HEAD, 404 and 405, request body limits for
 * declared, chunked and `100-continue` bodies, throwing handlers, concurrent handlers, malformed
 * input, and the text of bind errors.
 */
#include "http/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/http_client.h"

namespace quor::http {
namespace {

using test_support::ClientResponse;
using test_support::fetch;
using test_support::request_text;
using test_support::TestConnection;

// A server on 127.0.0.1 and a free port with a small route table, run on a thread of its own.
class HttpServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    router.get("/hello", [](Request&) { return text_response(200, "hello"); });
    router.get("/peer", [](Request& request) { return text_response(200, request.peer); });
    router.post("/echo", [](Request& request) {
      Response response = text_response(200, request.body);
      response.headers.set("x-query", request.query);
      // `value_or("")` gives an empty `x-custom` echo when the request has no such header, instead
      // of dereferencing an empty optional.
      response.headers.set("x-custom", std::string(request.headers.get("x-custom").value_or("")));
      return response;
    });
    router.post("/size", [](Request& request) {
      return text_response(200, std::to_string(request.body.size()));
    });
    router.get("/items/:id", [](Request& request) {
      // The test below requests `a%2Fb` and expects `a/b`, so the parameter reaches the handler
      // already percent-decoded.
      return json_response(200, canonical::Json{{"id", std::string(*request.param("id"))}});
    });
    router.get("/throw", [](Request&) -> Response { throw std::runtime_error("handler broke"); });
    router.get("/wait", [this](Request&) {
      std::unique_lock lock(mutex_);
      // The predicate guards against spurious wakeups. The five-second bound keeps a test from
      // hanging if `/release` never arrives, and in that case the body becomes "timed out".
      released_.wait_for(lock, std::chrono::seconds(5), [this] { return release_; });
      return text_response(200, release_ ? "released" : "timed out");
    });
    router.get("/release", [this](Request&) {
      {
        // The flag is set under the mutex so the waiter's predicate sees it. The notify follows
        // once the lock is released.
        std::lock_guard lock(mutex_);
        release_ = true;
      }
      released_.notify_all();
      return text_response(200, "ok");
    });

    // Port "0" lets the OS choose a free port, and `port()` must report the real one, hence the
    // check that it is not zero.
    auto server = HttpServer::bind("127.0.0.1", "0", std::move(router));
    // A failed ASSERT returns from SetUp early and leaves `server_` null, which TearDown checks
    // for.
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    port_ = server_->port();
    ASSERT_NE(port_, 0);
    // `run()` blocks until `stop()`, so it cannot run on the test's own thread.
    thread_ = std::thread([this] { server_->run(); });
  }

  void TearDown() override {
    // Nothing to stop or join when bind failed.
    if (!server_) return;
    {
      // Releasing before `stop()` lets a `/wait` handler that is still blocked return instead of
      // sitting out its five-second timeout.
      std::lock_guard lock(mutex_);
      release_ = true;
    }
    released_.notify_all();
    server_->stop();
    thread_.join();
    // The server is destroyed only after the thread that ran it has been joined.
    server_.reset();
  }

  std::unique_ptr<HttpServer> server_;
  uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable released_;
  bool release_ = false;
};

TEST_F(HttpServerTest, KeepAliveServesRequestsInTurnOnOneConnection) {
  TestConnection connection(port_);
  ASSERT_TRUE(connection.connected());

  ASSERT_TRUE(connection.send(request_text("GET", "/peer")));
  const auto first = connection.read_response();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->status, 200);
  EXPECT_EQ(first->header("content-type"), "text/plain; charset=utf-8");
  // The peer comes as host:port, here the client's loopback address and its source port.
  EXPECT_TRUE(first->body.starts_with("127.0.0.1:")) << first->body;

  // Two pipelined requests: answered in order, on the same connection (same peer port).
  ASSERT_TRUE(connection.send(request_text("POST", "/echo?a=%20b", {"X-Custom: v"}, "body-1") +
                              request_text("GET", "/peer")));
  // The two pipelined answers must arrive in request order. The echo comes first, with its raw
  // query string and header value.
  const auto echo = connection.read_response();
  ASSERT_TRUE(echo.has_value());
  EXPECT_EQ(echo->body, "body-1");
  EXPECT_EQ(echo->header("x-query"), "a=%20b");
  EXPECT_EQ(echo->header("x-custom"), "v");
  const auto again = connection.read_response();
  ASSERT_TRUE(again.has_value());
  // An identical peer string, source port included, shows the same TCP connection served both
  // requests.
  EXPECT_EQ(again->body, first->body);

  // "Connection: close" is honoured after the answer.
  ASSERT_TRUE(connection.send(request_text("GET", "/hello", {"Connection: close"})));
  const auto last = connection.read_response();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->body, "hello");
  // The server closes its end after writing the answer the client asked it to close on.
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST_F(HttpServerTest, HeadSendsHeadersWithoutTheBody) {
  TestConnection connection(port_);
  ASSERT_TRUE(connection.send(request_text("HEAD", "/items/a%2Fb")));
  // `head=true` tells the reader to take no body even though `content-length` is set.
  const auto head = connection.read_response(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), "application/json");
  // The length matches the body a GET would send: the 12 bytes of `{"id":"a/b"}`.
  EXPECT_EQ(head->header("content-length"), std::to_string(std::string(R"({"id":"a/b"})").size()));

  // Were a body sent, it would be read here as the start of the next answer.
  ASSERT_TRUE(connection.send(request_text("GET", "/items/a%2Fb")));
  const auto get = connection.read_response();
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->status, 200);
  EXPECT_EQ(get->body, R"({"id":"a/b"})");
}

TEST_F(HttpServerTest, UnknownPathAndWrongMethod) {
  const auto missing = fetch(port_, "GET", "/missing");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  // Even an empty 404 carries `content-length: 0`, so a keep-alive client knows where the answer
  // ends.
  EXPECT_EQ(missing->header("content-length"), "0");

  const auto wrong = fetch(port_, "DELETE", "/echo");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->status, 405);
  // The `Allow` value lists the methods registered for the path, and only POST is registered for
  // `/echo`.
  EXPECT_EQ(wrong->header("allow"), "POST");
}

TEST_F(HttpServerTest, BodyUpToTheLimitIsRead) {
  // A body of exactly the limit is the boundary that must still be accepted.
  const std::string body(kRequestBodyLimit, 'x');
  const auto response = fetch(port_, "POST", "/size", {}, body);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, std::to_string(kRequestBodyLimit));
}

TEST_F(HttpServerTest, BodyOverTheLimitIsRefused) {
  constexpr char kRefusal[] = "Failed to buffer the request body: length limit exceeded";
  // Declared length: refused from the header alone.
  {
    TestConnection connection(port_);
    // Only the headers are sent. The 413 and the close must follow from the declared length alone,
    // with no body bytes.
    ASSERT_TRUE(connection.send("POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                                std::to_string(kRequestBodyLimit + 1) + "\r\n\r\n"));
    const auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 413);
    EXPECT_EQ(response->body, kRefusal);
    EXPECT_TRUE(connection.closed_by_peer());
  }
  // Chunked: refused once the chunks pass the limit, the whole body sent first.
  {
    TestConnection connection(port_);
    std::string request =
        "POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string chunk(64 * 1024, 'y');
    // `10000` is the hex chunk-size line for the 64 KiB chunk. The loop sends floor(limit / 65536)
    // + 1 chunks, whose total always exceeds the limit by up to one chunk.
    for (size_t sent = 0; sent <= kRequestBodyLimit; sent += chunk.size()) {
      request += "10000\r\n" + chunk + "\r\n";
    }
    // The zero-size chunk ends the chunked body.
    request += "0\r\n\r\n";
    ASSERT_TRUE(connection.send(request));
    const auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->status, 413);
    EXPECT_EQ(response->body, kRefusal);
  }
  // "Expect: 100-continue" with a small body gets the interim answer, then the real one.
  {
    TestConnection connection(port_);
    ASSERT_TRUE(
        connection.send("POST /size HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: "
                        "100-continue\r\nContent-Length: 3\r\n\r\n"));
    // The interim 100 is read as a response of its own, before any body byte is sent.
    const auto interim = connection.read_response();
    ASSERT_TRUE(interim.has_value());
    EXPECT_EQ(interim->status, 100);
    // The body goes out only after the interim answer, as the client side of `Expect:
    // 100-continue` requires.
    ASSERT_TRUE(connection.send("abc"));
    const auto response = connection.read_response();
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->body, "3");
  }
}

TEST_F(HttpServerTest, HandlerThatThrowsEndsOnlyItsConnection) {
  TestConnection connection(port_);
  ASSERT_TRUE(connection.send(request_text("GET", "/throw")));
  // No answer is read at all: the exception ends the connection without a response.
  EXPECT_FALSE(connection.read_response().has_value());
  EXPECT_TRUE(connection.closed_by_peer());

  // A fresh connection is still served, so the server and its other connections survive the
  // exception.
  const auto next = fetch(port_, "GET", "/hello");
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->body, "hello");
}

// Handlers run on workers, not on the I/O threads: a handler that blocks leaves the server
// able to serve the request that unblocks it.
TEST_F(HttpServerTest, BlockedHandlerDoesNotStallOtherConnections) {
  TestConnection waiting(port_);
  ASSERT_TRUE(waiting.send(request_text("GET", "/wait")));
  // The pause gives the server time to start the `/wait` handler. If `/release` ran first, `/wait`
  // would find the flag already set and the test would pass without showing concurrency.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto release = fetch(port_, "GET", "/release");
  ASSERT_TRUE(release.has_value());
  EXPECT_EQ(release->body, "ok");
  const auto waited = waiting.read_response();
  ASSERT_TRUE(waited.has_value());
  EXPECT_EQ(waited->body, "released");
}

TEST_F(HttpServerTest, MalformedRequestIsAnsweredThenClosed) {
  TestConnection connection(port_);
  // The request line is not a valid HTTP request line, so the server must answer 400 and then
  // close.
  ASSERT_TRUE(connection.send("NOT HTTP AT ALL\r\n\r\n"));
  const auto answer = connection.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 400);
  EXPECT_TRUE(connection.closed_by_peer());
}

TEST(HttpServerBindTest, BindFailuresAreErrorValues) {
  auto first = HttpServer::bind("127.0.0.1", "0", Router{});
  ASSERT_TRUE(first.has_value()) << first.error();
  // `first` stays alive to the end of the test, so this port remains bound and the next bind must
  // collide.
  const std::string taken = std::to_string((*first)->port());

  const auto in_use = HttpServer::bind("127.0.0.1", taken, Router{});
  ASSERT_FALSE(in_use.has_value());
  // The error names the host:port that could not be bound.
  EXPECT_NE(in_use.error().find("127.0.0.1:" + taken), std::string::npos) << in_use.error();

  // Each string is refused by port validation with the same message: empty, a leading space, above
  // 65535, a name, negative, and too many digits.
  for (const char* port : {"", " 80", "65536", "http", "-1", "123456"}) {
    const auto bad = HttpServer::bind("127.0.0.1", port, Router{});
    ASSERT_FALSE(bad.has_value()) << port;
    EXPECT_EQ(bad.error(), "invalid port in 127.0.0.1:" + std::string(port));
  }

  // An IPv6 literal may come in brackets. Where the machine has no IPv6 loopback the address
  // still resolves, and the failure is the bind's.
  auto bracketed = HttpServer::bind("[::1]", "0", Router{});
  // Either result is accepted, since IPv6 loopback depends on the machine.
  if (bracketed.has_value()) {
    EXPECT_NE((*bracketed)->port(), 0);
  } else {
    EXPECT_TRUE(bracketed.error().starts_with("could not listen on [::1]:0")) << bracketed.error();
  }
  // A bare IPv6 host is named in brackets, as the address a URL would hold.
  const auto unresolved = HttpServer::bind("::1x", "8788", Router{});
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_TRUE(unresolved.error().starts_with("could not resolve [::1x]:8788: "))
      << unresolved.error();
}

}  // namespace
}  // namespace quor::http
