#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// A tiny blocking HTTP/1.1 client over POSIX sockets for the server tests: it sends raw bytes
// and parses answers with Content-Length or chunked bodies. Every read waits at most a few seconds,
// so a server that hangs fails the test instead of stalling it.
namespace quor::test_support {

struct ClientResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // First value of a header, compared without regard to case.
  std::optional<std::string> header(std::string_view name) const;
};

class TestConnection {
 public:
  // Connects to 127.0.0.1:port; check connected().
  explicit TestConnection(uint16_t port, std::chrono::seconds wait = std::chrono::seconds(5));
  // Connects to `address` (an IPv4 or IPv6 address, the latter also in brackets) at `port`.
  TestConnection(std::string_view address, uint16_t port,
                 std::chrono::seconds wait = std::chrono::seconds(5));
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }  // for socket options and state

  // Sends every byte; false when the peer is gone.
  bool send(std::string_view bytes);

  // Reads one answer. For an answer to HEAD no body is read whatever Content-Length says.
  // Nothing when the connection ends or times out first.
  std::optional<ClientResponse> read_response(bool head = false);

  // True when the server closed the connection: a read gives end of stream or a reset,
  // with no bytes.
  bool closed_by_peer();

  // Every byte not read yet, up to the server's end of the connection; nothing when the
  // connection is reset or times out first.
  std::optional<std::string> read_until_closed();

  // Up to `most` bytes not read yet: what is buffered, else what one read gives; nothing at the
  // end of the stream, on a reset or a time-out.
  std::optional<std::string> read_some(size_t most);

 private:
  bool fill();  // reads more bytes into buffer_; false at end, error or time-out

  int fd_ = -1;
  std::string buffer_;
};

// A request text: method, target, the given header lines ("Name: value"), a Content-Length
// when there is a body.
std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::string>& header_lines = {},
                         std::string_view body = {});

// One request on a new connection, each read waiting at most `wait` (longer for a request that
// the test itself keeps unanswered for a while).
std::optional<ClientResponse> fetch(uint16_t port, std::string_view method, std::string_view target,
                                    const std::vector<std::string>& header_lines = {},
                                    std::string_view body = {},
                                    std::chrono::seconds wait = std::chrono::seconds(5));
// The same at another address of this machine (see TestConnection).
std::optional<ClientResponse> fetch_at(std::string_view address, uint16_t port,
                                       std::string_view method, std::string_view target,
                                       const std::vector<std::string>& header_lines = {},
                                       std::string_view body = {},
                                       std::chrono::seconds wait = std::chrono::seconds(5));
// A GET whose every read may wait `wait`: for answers that take long to begin (a large export
// checks every row first, longer still under the sanitizers).
std::optional<ClientResponse> fetch_patiently(uint16_t port, std::string_view target,
                                              std::chrono::seconds wait);

}  // namespace quor::test_support
