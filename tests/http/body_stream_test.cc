// Answers whose body is produced a piece at a time (Response::body_stream).

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/http_server.h"
#include "support/http_client.h"

namespace quor::http {
namespace {

using test_support::request_text;
using test_support::TestConnection;

// `pieces` pieces of `size` bytes ('a', 'b', ...), an empty one among them; the producer counts
// its calls and may fail at a given piece.
BodyStream lettered(int pieces, size_t size, std::shared_ptr<std::atomic<int>> calls,
                    int fail_at = -1) {
  auto next = std::make_shared<int>(0);
  return [=](std::string& out) -> std::expected<bool, std::string> {
    ++*calls;
    const int n = (*next)++;
    if (n == fail_at) return std::unexpected(std::string("the source went away"));
    if (n != 2) out.append(size, static_cast<char>('a' + n % 26));
    return n + 1 < pieces;
  };
}

std::string lettered_text(int pieces, size_t size) {
  std::string out;
  for (int n = 0; n < pieces; ++n) {
    if (n != 2) out.append(size, static_cast<char>('a' + n % 26));
  }
  return out;
}

class BodyStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    router.get("/stream", [this](Request&) {
      Response response;
      response.headers.set("content-type", "application/json");
      response.body_stream = lettered(40, 50000, calls_);
      return response;
    });
    router.get("/broken", [this](Request&) {
      Response response;
      response.body_stream = lettered(40, 50000, calls_, /*fail_at=*/5);
      return response;
    });
    auto server = HttpServer::bind("127.0.0.1", "0", std::move(router));
    ASSERT_TRUE(server.has_value()) << server.error();
    server_ = std::move(*server);
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }
  uint16_t port() const { return server_->port(); }

  std::shared_ptr<std::atomic<int>> calls_ = std::make_shared<std::atomic<int>>(0);
  std::unique_ptr<HttpServer> server_;
  std::thread thread_;
};

TEST_F(BodyStreamTest, PiecesAreSentChunkedAndTheConnectionStaysOpen) {
  TestConnection connection(port());
  ASSERT_TRUE(connection.send(request_text("GET", "/stream")));
  auto answer = connection.read_response();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->header("transfer-encoding"), "chunked");
  EXPECT_EQ(answer->header("content-length"), std::nullopt);
  EXPECT_EQ(answer->header("content-type"), "application/json");
  EXPECT_EQ(answer->body, lettered_text(40, 50000));
  EXPECT_EQ(calls_->load(), 40);

  // Keep-alive: the next request on the same connection, and a HEAD that runs no producer.
  ASSERT_TRUE(connection.send(request_text("HEAD", "/stream")));
  auto head = connection.read_response(/*head=*/true);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(calls_->load(), 40);
  ASSERT_TRUE(connection.send(request_text("GET", "/stream")));
  auto again = connection.read_response();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->body.size(), lettered_text(40, 50000).size());
}

// An HTTP/1.0 client cannot read chunks: it gets the bytes as they are, to the end of the
// connection.
TEST_F(BodyStreamTest, AnHttp10ClientGetsThePlainBytesUntilTheConnectionEnds) {
  TestConnection connection(port());
  ASSERT_TRUE(connection.send("GET /stream HTTP/1.0\r\n\r\n"));
  auto bytes = connection.read_until_closed();
  ASSERT_TRUE(bytes.has_value());
  const size_t header_end = bytes->find("\r\n\r\n");
  ASSERT_NE(header_end, std::string::npos);
  const std::string header = bytes->substr(0, header_end);
  EXPECT_TRUE(header.starts_with("HTTP/1.0 200")) << header;
  EXPECT_EQ(header.find("chunked"), std::string::npos) << header;
  EXPECT_EQ(bytes->substr(header_end + 4), lettered_text(40, 50000));
}

// A producer that fails after some pieces: the connection ends without the last chunk, so the
// client can tell the answer was cut short.
TEST_F(BodyStreamTest, AFailingProducerCutsTheAnswerShort) {
  TestConnection connection(port());
  ASSERT_TRUE(connection.send(request_text("GET", "/broken")));
  EXPECT_FALSE(connection.read_response().has_value());
  EXPECT_TRUE(connection.closed_by_peer());
}

// A client that does not take a streamed answer at the minimum rate is cut off with a reset,
// having made the producer run only as far as the sockets between them hold; a client that
// reads is served the whole answer under the same rate.
TEST(BodyStreamRate, AReaderBelowTheMinimumRateIsCutOff) {
  constexpr int kPieces = 400;
  constexpr size_t kPiece = 64 * 1024;  // 25 MiB in all: more than any socket buffers hold
  auto calls = std::make_shared<std::atomic<int>>(0);
  Router router;
  router.get("/large", [&](Request&) {
    Response response;
    response.body_stream = lettered(kPieces, kPiece, calls);
    return response;
  });
  HttpServerOptions options;
  // Over a span, more than the acknowledgement lag the gateway allows (96 KiB).
  options.min_send_bytes = 64 * 1024;
  options.min_send_window = std::chrono::milliseconds(500);
  options.min_send_span = std::chrono::seconds(3);
  auto server = HttpServer::bind("127.0.0.1", "0", std::move(router), options);
  ASSERT_TRUE(server.has_value()) << server.error();
  struct Running {
    HttpServer& server;
    std::thread thread{[this] { server.run(); }};
    ~Running() {
      server.stop();
      thread.join();
    }
  } running{**server};

  {
    TestConnection stalled((*server)->port());
    const int fd = stalled.fd();
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ASSERT_TRUE(stalled.send(request_text("GET", "/large")));
    // Never reads: the gateway ends the connection.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    tcp_info info{};
    do {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      socklen_t size = sizeof info;
      ASSERT_EQ(::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size), 0);
    } while (info.tcpi_state == TCP_ESTABLISHED && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(info.tcpi_state, TCP_CLOSE);
    EXPECT_LT(calls->load(), kPieces);
    EXPECT_FALSE(stalled.read_response().has_value());
  }

  TestConnection reader((*server)->port());
  ASSERT_TRUE(reader.send(request_text("GET", "/large")));
  size_t received = 0;
  std::string tail;  // where the last chunk shows
  std::vector<char> buffer(256 * 1024);
  while (!tail.ends_with("\r\n0\r\n\r\n")) {
    const ssize_t n = ::recv(reader.fd(), buffer.data(), buffer.size(), 0);
    if (n <= 0) break;
    received += static_cast<size_t>(n);
    tail.append(buffer.data(), static_cast<size_t>(n));
    if (tail.size() > 64) tail.erase(0, tail.size() - 64);
  }
  EXPECT_TRUE(tail.ends_with("\r\n0\r\n\r\n"));
  EXPECT_GT(received, lettered_text(kPieces, kPiece).size());  // the body and its framing
}

TEST(WholeBody, ReadsTheBodyOrEveryPieceOfItsStream) {
  Response plain = text_response(200, "plain");
  EXPECT_EQ(whole_body(plain).value(), "plain");
  Response streamed;
  streamed.body_stream = lettered(5, 3, std::make_shared<std::atomic<int>>(0));
  EXPECT_EQ(whole_body(streamed).value(), lettered_text(5, 3));
  Response failing;
  failing.body_stream = lettered(5, 3, std::make_shared<std::atomic<int>>(0), 1);
  EXPECT_EQ(whole_body(failing).error(), "the source went away");
}

}  // namespace
}  // namespace quor::http
