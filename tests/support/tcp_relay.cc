#include "support/tcp_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace quor::test_support {
namespace {

// How often a waiting thread looks at the stop and cut requests.
constexpr int kRelayTickMs = 20;

sockaddr_in relay_address(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

uint16_t relay_local_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

bool relay_send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(uint16_t server_port) : TcpRelay(server_port, "127.0.0.1", 0) {}

TcpRelay::TcpRelay(uint16_t server_port, const std::string& listen_address, uint16_t listen_port)
    : server_port_(server_port) {
  sockaddr_in address = relay_address(listen_port);
  if (::inet_pton(AF_INET, listen_address.c_str(), &address.sin_addr) != 1) return;
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    ::close(listener_);
    listener_ = -1;
    return;
  }
  port_ = relay_local_port(listener_);
  acceptor_ = std::thread([this] { accept_loop(); });
}

TcpRelay::~TcpRelay() {
  stopping_ = true;
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(mutex_);
  for (auto& link : links_) {
    if (link->thread.joinable()) link->thread.join();
  }
  if (listener_ >= 0) ::close(listener_);
}

bool TcpRelay::set_flag(uint16_t server_side_port, std::atomic<bool> Link::*flag) {
  std::lock_guard lock(mutex_);
  for (auto& link : links_) {
    if (link->server_side_port == server_side_port) {
      ((*link).*flag) = true;
      return true;
    }
  }
  return false;
}

size_t TcpRelay::forwarded() {
  std::lock_guard lock(mutex_);
  return links_.size();
}

bool TcpRelay::half_open(uint16_t server_side_port) {
  return set_flag(server_side_port, &Link::cut);
}

void TcpRelay::pause() {
  paused_ = true;
  // Returns once every forwarding has seen it: nothing is read after this.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (std::all_of(links_.begin(), links_.end(),
                      [](const auto& link) { return link->paused || link->ended; })) {
        return;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRelayTickMs));
  }
}

bool TcpRelay::stall(uint16_t server_side_port) {
  if (!set_flag(server_side_port, &Link::stalled)) return false;
  // Returns once the forwarding has seen it: nothing is forwarded after this.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (std::all_of(links_.begin(), links_.end(), [&](const auto& link) {
            return link->server_side_port != server_side_port || link->stall_seen || link->ended;
          })) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(kRelayTickMs));
  }
}

void TcpRelay::resume() { paused_ = false; }

size_t TcpRelay::unread_from_clients(uint16_t except_server_side_port) {
  std::lock_guard lock(mutex_);
  size_t unread = 0;
  for (auto& link : links_) {
    int waiting = 0;
    if (link->client < 0 ||
        (except_server_side_port != 0 && link->server_side_port == except_server_side_port)) {
      continue;
    }
    if (::ioctl(link->client, FIONREAD, &waiting) == 0 && waiting > 0) {
      unread += static_cast<size_t>(waiting);
    }
  }
  return unread;
}

bool TcpRelay::vanish() {
  std::lock_guard lock(mutex_);
  bool silent = true;
  for (auto& link : links_) {
    if (!link->thread.joinable()) continue;
    link->vanish = true;
    link->thread.join();
    silent = silent && link->vanished_silently;
  }
  return silent;
}

void TcpRelay::accept_loop() {
  while (!stopping_) {
    if (paused_) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRelayTickMs));
      continue;
    }
    pollfd entry{listener_, POLLIN, 0};
    if (::poll(&entry, 1, kRelayTickMs) <= 0) continue;
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = relay_address(server_port_);
    if (server < 0 ||
        ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      if (server >= 0) ::close(server);
      ::close(client);
      continue;
    }
    auto link = std::make_unique<Link>();
    link->client = client;
    link->server = server;
    link->server_side_port = relay_local_port(server);
    Link& started = *link;
    std::lock_guard lock(mutex_);
    links_.push_back(std::move(link));
    started.thread = std::thread([this, &started] { forward(started); });
  }
}

void TcpRelay::forward(Link& link) {
  char buffer[16384];
  while (!stopping_) {
    if (link.vanish) {
      // A socket closed in repair mode goes without sending anything.
      const int on = 1;
      link.vanished_silently =
          ::setsockopt(link.client, IPPROTO_TCP, TCP_REPAIR, &on, sizeof on) == 0;
      break;
    }
    if (link.cut && link.server >= 0) {
      ::close(link.server);
      link.server = -1;
    }
    link.paused = paused_.load();
    if (link.stalled) link.stall_seen = true;
    if (link.paused || link.stalled) {
      std::this_thread::sleep_for(std::chrono::milliseconds(kRelayTickMs));
      continue;
    }
    pollfd fds[2] = {{link.client, POLLIN, 0}, {link.server, POLLIN, 0}};
    if (::poll(fds, 2, kRelayTickMs) <= 0) continue;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(link.client, buffer, sizeof buffer, 0);
      if (n <= 0) break;  // the client went: so does the server's side
      if (link.server >= 0 && !relay_send_all(link.server, buffer, static_cast<size_t>(n))) break;
    }
    if (link.server >= 0 && fds[1].revents != 0) {
      const ssize_t n = ::recv(link.server, buffer, sizeof buffer, 0);
      if (n <= 0 || !relay_send_all(link.client, buffer, static_cast<size_t>(n))) break;
    }
  }
  if (link.server >= 0) ::close(link.server);
  ::close(link.client);
  link.server = -1;
  link.client = -1;
  link.ended = true;
}

}  // namespace quor::test_support
