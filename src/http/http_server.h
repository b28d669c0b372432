#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/host_policy.h"
#include "http/origin_policy.h"
#include "http/request_parser.h"
#include "http/room.h"
#include "http/router.h"

namespace quor::http {

// The gateway's HTTP/1.1 server. A few I/O threads accept, parse and write; the handlers,
// which block (the runtime lock, the store, GitHub), run on a separate pool of worker threads
// so that a slow handler never stalls other connections. Routes marked inline (liveness,
// fixed pages) and answers decided from the head are written on the I/O thread, so they come
// back even while every worker is busy. Requests of one connection are answered in turn,
// with keep-alive.
//
// Every request is decided from its head before any body is read: the Host check (421),
// the router's gate (401), the route (404, 405), the declared length (413), the route's own
// head check, and room for the body among the bodies in flight (503). A request refused there
// is answered without reading its body, and the connection is then closed; "100 Continue" goes
// only to a request that passed all of these. No GET route takes a body, so the body of a GET or
// HEAD request is not read either: the request is answered as usual and the connection closed. A
// malformed request is answered 400 (431 for a head over its limits) and its connection closed.
//
// Memory is bounded throughout, and each holder holds only what it has received or is being sent:
// a connection reads into a buffer of its I/O thread and keeps only unused bytes, so one that has
// sent nothing holds no request buffer; the heads being received share the head budget, and a
// request's head, once read, stays on it until the request is answered; a body's buffer is its
// share of a body budget and grows with what arrives, never past that share; the routes that
// Basic authentication leaves open (GitHub's webhook) draw on a small budget of their own, so
// that clients without credentials cannot take the room of the guarded routes' bodies; an answer
// being written holds its share of the answer budget (a streamed answer one piece) until the
// socket has taken it. A body that arrives slower than a minimum rate is cut with 408; a
// streamed answer whose reader takes it slower than a minimum rate is cut off.
//
// Who is closed or cut to make room, at the cap and in each budget, is the room's to say
// (http/room.h): only proven work is never closed to make a place (a handler running, an answer
// being written, a body on a guarded route keeping the minimum rate). Only when every place holds
// proven work does a new connection get 503 and is closed. A handler that throws ends its
// connection without an answer (the failure is printed on standard error) and the server goes
// on.
inline constexpr size_t kRequestBodyLimit = 2 * 1024 * 1024;           // bytes
inline constexpr size_t kRequestBodyBudget = 32 * kRequestBodyLimit;   // bytes
inline constexpr size_t kOpenRouteBodyBudget = 4 * kRequestBodyLimit;  // bytes
inline constexpr size_t kRequestHeadBudget = 32 * 1024 * 1024;         // bytes
inline constexpr size_t kAnswerBudget = 32 * 1024 * 1024;              // bytes
inline constexpr size_t kMaxConnections = 16384;
// Descriptors left for everything but client connections: the store's files, child processes,
// outgoing calls, the event loop itself.
inline constexpr size_t kReservedDescriptors = 128;

struct HttpServerOptions {
  size_t io_threads = 0;      // 0: a default from the number of cores
  size_t worker_threads = 0;  // 0: a default from the number of cores
  size_t body_limit = kRequestBodyLimit;
  // Bytes of request bodies being received or handled at once, over all connections. A body
  // counts its buffer, which grows with what arrives, and gives it back when its handler returns.
  size_t body_budget = kRequestBodyBudget;
  // The same for the bodies of the routes Basic authentication leaves open, apart from the above.
  size_t open_body_budget = kOpenRouteBodyBudget;
  // Bytes of request heads being received or handled at once, over all connections. A head
  // that finds no room closes the heads that weigh most (see http/room.h), or its own connection.
  size_t head_budget = kRequestHeadBudget;
  // Bytes of answers being written at once: a whole answer until the socket has taken it, a
  // piece of a streamed one until then. Room is made by cutting the readers furthest behind the
  // minimum send rate.
  size_t answer_budget = kAnswerBudget;
  // Connections at once; 0: kMaxConnections, or fewer when the descriptor limit leaves less
  // room (kReservedDescriptors stay free).
  size_t max_connections = 0;
  RequestLimits request_limits{};
  // The Host names served; loopback only unless widened.
  HostPolicy hosts{};
  // The origins, besides a request's own, whose pages may send requests that change state.
  OriginPolicy origins{};
  // Longest wait for the first byte of the next request on a connection, the first included.
  std::chrono::milliseconds idle_timeout{15'000};
  // From the first byte of a request to the end of its head.
  std::chrono::milliseconds head_timeout{30'000};
  // From the end of the head to the end of the body.
  std::chrono::milliseconds body_timeout{60'000};
  // A body must bring at least min_body_bytes (or the rest of it, when less is left) in every
  // min_body_window after its head, else it is cut with 408.
  size_t min_body_bytes = 16 * 1024;
  std::chrono::milliseconds min_body_window{10'000};
  // A connection that brought bytes within this time is closed to make room only after those
  // that are silent.
  std::chrono::milliseconds progress_grace{5'000};
  // A connection that began to wait for a request within this time is closed to make room only
  // when no other can be.
  std::chrono::milliseconds first_bytes_grace{50};
  // For the client to take each write of an answer.
  std::chrono::milliseconds write_timeout{120'000};
  // A streamed answer must be taken at min_send_bytes per min_send_window. Checked every
  // window over the last min_send_span: the bytes handed to the socket in that span, plus the
  // lag of the reader kernel's acknowledgement steps (96 KiB), must reach the minimum rate over
  // the time in the span during which a write waited for the reader; else the connection is
  // cut.
  size_t min_send_bytes = 16 * 1024;
  std::chrono::milliseconds min_send_window{10'000};
  std::chrono::milliseconds min_send_span{90'000};
};

// What the server holds now, for its own accounting.
using HttpServerStats = RoomStats;

class HttpServer {
 public:
  using Options = HttpServerOptions;

  // Resolves `host` (a literal address, or a name through the system resolver; IPv6 may be
  // written in brackets) and listens on the first address that binds (SO_REUSEADDR, backlog
  // 128). `port` is a decimal number; 0 picks a free port. Also ignores SIGPIPE for the
  // process. The error names what failed.
  static std::expected<std::unique_ptr<HttpServer>, std::string> bind(std::string_view host,
                                                                      std::string_view port,
                                                                      Router router,
                                                                      Options options = {});

  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;
  // Stops and waits for the threads; a handler still running is waited for.
  ~HttpServer();

  // The port actually listened on.
  uint16_t port() const;
  // The connection cap in force.
  size_t max_connections() const;
  HttpServerStats stats() const;
  // Replaces the routes given to bind(); only before run(). A listener bound before its routes
  // exist (port 0, whose number the routes' owner must know first) queues its clients until then.
  void set_router(Router router);

  // Serves until stop(); the calling thread is one of the I/O threads.
  void run();

  // Makes run() return. Safe from any thread, also before run().
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quor::http
