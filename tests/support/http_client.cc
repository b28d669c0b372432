/*
 * Implements a blocking test client over POSIX sockets. `TestConnection` connects to a numeric
 * IPv4 or IPv6 address with send and receive time-outs, and `send` writes every byte.
 * `read_response` parses one answer out of `buffer_`, which `fill` grows one `recv` at a time.
 * Bytes that arrive past one answer stay in `buffer_`, so the next `read_response`, `read_some`,
 * `closed_by_peer` or `read_until_closed` on that connection starts from them. `fetch`, `fetch_at`
 * and `fetch_patiently` each send one `request_text` on a new connection and read one answer.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

namespace quor::test_support {
namespace {

// Folds only 'A' to 'Z' by adding 32, so other bytes must match exactly; strings of different
// lengths never match.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> ClientResponse::header(std::string_view name) const {
  for (const auto& [field, value] : headers) {
    if (iequals(field, name)) return value;
  }
  return std::nullopt;
}

TestConnection::TestConnection(uint16_t port, std::chrono::seconds wait)
    : TestConnection("127.0.0.1", port, wait) {}

TestConnection::TestConnection(std::string_view address, uint16_t port, std::chrono::seconds wait) {
  // A bracketed form such as "[::1]" is reduced to "::1", since `inet_pton` does not take
  // brackets.
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  const std::string text(address);
  sockaddr_storage storage{};
  socklen_t size = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  // Only numeric addresses are tried, IPv4 first and then IPv6; for anything else `fd_` stays -1
  // and `connected()` is false.
  if (::inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    size = sizeof *v4;
  } else if (::inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    size = sizeof *v6;
  } else {
    return;  // not an address
  }
  fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // The wait bounds each single `send` or `recv`, not a whole answer; with 5 seconds, a server
  // that sends a byte every 4 seconds is never timed out.
  timeval timeout{static_cast<time_t>(wait.count()), 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // `fd_` is reset to -1 after the close, so `connected()` reports false and the destructor does
  // not close it a second time.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&storage), size) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

TestConnection::~TestConnection() {
  if (fd_ >= 0) ::close(fd_);
}

bool TestConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // `MSG_NOSIGNAL` turns a write to a closed peer into an error instead of a `SIGPIPE`; a
    // partial send loops on the rest.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// At most one successful `recv` per call; the loop only retries after `EINTR`, and a time-out ends
// with false.
bool TestConnection::fill() {
  char chunk[16384];
  while (true) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

std::optional<ClientResponse> TestConnection::read_response(bool head) {
  size_t header_end;
  while ((header_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  const std::string head_text = buffer_.substr(0, header_end);
  // Drops the head and its blank line, leaving any body bytes already received at the front of
  // `buffer_`.
  buffer_.erase(0, header_end + 4);

  ClientResponse response;
  size_t line_end = head_text.find("\r\n");
  const std::string status_line = head_text.substr(0, line_end);  // "HTTP/1.1 200 OK"
  // "HTTP/1.1 200" is 12 characters, and the code is read from offset 9, just past "HTTP/1.1 ".
  if (status_line.size() < 12) return std::nullopt;
  response.status = std::atoi(status_line.c_str() + 9);
  // Each pass takes the text between two CRLFs; the last line runs to npos, which takes the rest
  // of the head. Header names keep their case, and only leading spaces are cut from values.
  while (line_end != std::string::npos) {
    const size_t start = line_end + 2;
    line_end = head_text.find("\r\n", start);
    const std::string line = head_text.substr(start, line_end - start);
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t value_start = colon + 1;
    while (value_start < line.size() && line[value_start] == ' ') ++value_start;
    response.headers.emplace_back(line.substr(0, colon), line.substr(value_start));
  }
  if (head) return response;
  // Chunked encoding is checked first, so a Content-Length beside it is not used.
  if (iequals(response.header("transfer-encoding").value_or(""), "chunked")) {
    // Chunks: a hexadecimal size line, the bytes and CRLF; a zero size and an empty line end.
    for (;;) {
      size_t line_end;
      while ((line_end = buffer_.find("\r\n")) == std::string::npos) {
        if (!fill()) return std::nullopt;
      }
      // Base 16 and stopping at the first non-hex character: "1a;x" gives 26.
      const size_t size = std::strtoul(buffer_.substr(0, line_end).c_str(), nullptr, 16);
      buffer_.erase(0, line_end + 2);
      // Waits for the chunk bytes plus their CRLF; for the zero chunk this is the two bytes of the
      // closing empty line.
      while (buffer_.size() < size + 2) {
        if (!fill()) return std::nullopt;
      }
      if (size == 0) {
        buffer_.erase(0, 2);
        return response;
      }
      // "5\r\nhello\r\n0\r\n\r\n" yields the body "hello".
      response.body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }
  // With no Content-Length the length is 0, so the body is empty and nothing more is read.
  const size_t length =
      std::strtoul(response.header("content-length").value_or("0").c_str(), nullptr, 10);
  while (buffer_.size() < length) {
    if (!fill()) return std::nullopt;
  }
  response.body = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return response;
}

bool TestConnection::closed_by_peer() {
  // Unread buffered bytes mean the peer still sent data, so this does not report a close.
  if (!buffer_.empty()) return false;
  char byte;
  while (true) {
    const ssize_t n = ::recv(fd_, &byte, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;  // a time-out (EAGAIN) means still open
    return false;
  }
}

// Ends only at end of stream; a server that keeps the connection open silent past the time-out
// gives nothing.
std::optional<std::string> TestConnection::read_until_closed() {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) break;
    if (n < 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
  // Returns the earlier buffered bytes together with the new ones and leaves `buffer_` empty.
  return std::exchange(buffer_, {});
}

std::optional<std::string> TestConnection::read_some(size_t most) {
  // Reads only when nothing is buffered; bytes beyond `most` stay buffered for later reads.
  if (buffer_.empty() && !fill()) return std::nullopt;
  std::string taken = buffer_.substr(0, most);
  buffer_.erase(0, taken.size());
  return taken;
}

std::string request_text(std::string_view method, std::string_view target,
                         const std::vector<std::string>& header_lines, std::string_view body) {
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: 127.0.0.1\r\n";
  for (const std::string& line : header_lines) text += line + "\r\n";
  if (!body.empty()) text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  return text;
}

std::optional<ClientResponse> fetch(uint16_t port, std::string_view method, std::string_view target,
                                    const std::vector<std::string>& header_lines,
                                    std::string_view body, std::chrono::seconds wait) {
  return fetch_at("127.0.0.1", port, method, target, header_lines, body, wait);
}

std::optional<ClientResponse> fetch_at(std::string_view address, uint16_t port,
                                       std::string_view method, std::string_view target,
                                       const std::vector<std::string>& header_lines,
                                       std::string_view body, std::chrono::seconds wait) {
  TestConnection connection(address, port, wait);
  if (!connection.connected()) return std::nullopt;
  if (!connection.send(request_text(method, target, header_lines, body))) return std::nullopt;
  // Only the exact uppercase "HEAD" skips the body.
  return connection.read_response(method == "HEAD");
}

std::optional<ClientResponse> fetch_patiently(uint16_t port, std::string_view target,
                                              std::chrono::seconds wait) {
  TestConnection connection(port, wait);
  if (!connection.connected()) return std::nullopt;
  if (!connection.send(request_text("GET", target, {}, {}))) return std::nullopt;
  return connection.read_response(false);
}

}  // namespace quor::test_support
