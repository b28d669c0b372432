#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP relay on a loopback port in front of a server on another loopback port, for tests that
// break one connection in a way its two ends see differently. Each connection accepted is
// forwarded, both ways, to a new connection to the server, by a thread of its own. Its sockets
// live in the network namespace of the thread that constructs it.
namespace quor::test_support {

class TcpRelay {
 public:
  explicit TcpRelay(uint16_t server_port);
  // Listening on `listen_address` (an IPv4 address) and `listen_port` (0: a free one) instead.
  TcpRelay(uint16_t server_port, const std::string& listen_address, uint16_t listen_port);
  // Ends every forwarding, closing both sides of each.
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // Where clients connect; 0 when the relay could not listen.
  uint16_t port() const { return port_; }
  // The connections forwarded so far.
  size_t forwarded();

  // Makes the connection whose side towards the server leaves from `server_side_port` (the
  // client port the server sees, as pg_stat_activity.client_port) half-open: the relay closes
  // its side towards the server, so the server sees its client go, and keeps the client's side
  // open and silent: what the client sends is read and dropped, and nothing reaches it, not even
  // the end of the stream. False when no connection leaves from that port.
  bool half_open(uint16_t server_side_port);

  // The connection whose side towards the server leaves from `server_side_port` goes silent both
  // ways for the life of the relay, its two sockets open: nothing is read or forwarded, not
  // even the end of either stream, while both kernels still acknowledge what reaches them.
  // Returns once nothing is forwarded any more; false when no connection leaves from that port.
  bool stall(uint16_t server_side_port);

  // A server that goes silent: from now on nothing is read or forwarded either way on any
  // connection, and no new connection is taken (the kernel still acknowledges what a client
  // sends).
  void pause();
  // While paused: the bytes clients sent that wait unread, on every connection but the one whose
  // side towards the server leaves from `server_side_port` (0: none is left out).
  size_t unread_from_clients(uint16_t except_server_side_port = 0);
  // While paused: every connection is dropped without a word to its client (no end of stream,
  // no reset: TCP_REPAIR, which needs CAP_NET_ADMIN), as a crashed host or a network that
  // stopped carrying packets leaves it; what the client sends later is answered with a reset,
  // and a client that waits hears nothing until it sends. The server sees its side closed.
  // False when TCP_REPAIR is refused (the connections are then closed the usual way).
  bool vanish();
  // Forwards new connections again.
  void resume();

 private:
  struct Link {
    int client = -1;
    int server = -1;
    uint16_t server_side_port = 0;
    std::atomic<bool> cut{false};
    std::atomic<bool> stalled{false};
    std::atomic<bool> stall_seen{false};  // the forwarding saw stalled: it forwards nothing
    std::atomic<bool> paused{false};      // the forwarding saw pause(): it reads nothing
    std::atomic<bool> vanish{false};
    std::atomic<bool> vanished_silently{false};
    std::atomic<bool> ended{false};  // the forwarding ended, its sockets closed
    std::thread thread;
  };

  void accept_loop();
  void forward(Link& link);
  // Sets `flag` of the link whose server side has `server_side_port`; false when none has.
  bool set_flag(uint16_t server_side_port, std::atomic<bool> Link::*flag);

  const uint16_t server_port_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> paused_{false};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Link>> links_;  // guarded by mutex_
  std::thread acceptor_;
};

}  // namespace quor::test_support
