/*
 * Serves HTTP/1.1 on a kernel-chosen loopback port for tests. One thread polls the listening
 * socket, and each accepted connection gets its own thread. That thread reads the request head,
 * records the method, path and lower-cased headers under `mutex_`, and asks `route_` for an answer
 * by path. The answer is written with Content-Length and Connection: close, and its fields can
 * split the body into paced pieces, cut it short, or stall with the connection open. The
 * destructor sets `stopping_`, then joins the serve thread before the connection threads, since
 * only serve adds to `connections_`.
 */
#include "support/hub_fake.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace quor::test_support {
namespace {

// Any zero or failed send, `EINTR` included, ends with false.
bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Statuses other than these three get the generic phrase "Status".
std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 302:
      return "Found";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

HubFake::HubFake(Route route) : route_(std::move(route)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, which `getsockname` then reads back into `port_`.
  address.sin_port = 0;
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listen_fd_, 16) != 0) {
    throw std::runtime_error("hub fake: cannot listen");
  }
  socklen_t length = sizeof address;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { serve(); });
}

HubFake::~HubFake() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  for (std::thread& t : connections_) t.join();
  ::close(listen_fd_);
}

std::string HubFake::base() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<HubRequest> HubFake::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void HubFake::serve() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 50 ms poll bounds how long serve takes to see `stopping_`.
    if (::poll(&p, 1, 50) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // The thread closes its own socket once `answer` returns, and it is joined only in the
    // destructor.
    connections_.emplace_back([this, fd] {
      answer(fd);
      ::close(fd);
    });
  }
}

void HubFake::answer(int fd) {
  std::string head;
  char buffer[4096];
  // Reads only up to the blank line, so a request body is never read. A peer that closes earlier
  // is neither recorded nor answered.
  while (head.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<size_t>(n));
  }
  HubRequest request;
  const size_t line_end = head.find("\r\n");
  const std::string line = head.substr(0, line_end);
  // Expects "METHOD SP target SP version"; the path keeps any query string.
  const size_t space1 = line.find(' '), space2 = line.find(' ', space1 + 1);
  request.method = line.substr(0, space1);
  request.path = line.substr(space1 + 1, space2 - space1 - 1);
  for (size_t pos = line_end + 2; pos < head.size();) {
    const size_t end = head.find("\r\n", pos);
    if (end == std::string::npos || end == pos) break;
    const std::string header = head.substr(pos, end - pos);
    const size_t colon = header.find(':');
    if (colon != std::string::npos) {
      std::string name = header.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      // A repeated header name keeps its last value.
      request.headers[name] = header.substr(header.find_first_not_of(' ', colon + 1));
    }
    pos = end + 2;
  }
  {
    // Recorded before answering, so `requests()` lists it even when writing the answer fails.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  const HubAnswer a = route_(request.path);
  std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + reason(a.status) + "\r\n";
  for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
  if (!send_all(fd, out.data(), out.size())) return;
  size_t limit = a.body.size();
  // A non-negative `cut_after` or `stall_after` caps the bytes sent; with a cut, the thread then
  // closes, so the client gets fewer bytes than Content-Length promised.
  if (a.cut_after >= 0) limit = std::min(limit, static_cast<size_t>(a.cut_after));
  if (a.stall_after >= 0) limit = std::min(limit, static_cast<size_t>(a.stall_after));
  // Rounds up: a limit of 10 in 3 pieces sends 4, 4 and 2 bytes; a piece is at least 1 byte.
  const size_t piece = std::max<size_t>(1, (limit + a.pieces - 1) / std::max(1, a.pieces));
  for (size_t sent = 0; sent < limit; sent += piece) {
    if (!send_all(fd, a.body.data() + sent, std::min(piece, limit - sent))) return;
    // Pauses only between pieces, never after the last.
    if (a.pause.count() > 0 && sent + piece < limit) std::this_thread::sleep_for(a.pause);
  }
  if (a.stall_after >= 0) {
    // Keep the connection open and silent until the client gives up or the test ends.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      // Incoming bytes are discarded; the stall ends when the client closes or errors, or when
      // `stopping_` is set.
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
  }
}

}  // namespace quor::test_support
