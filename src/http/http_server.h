#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "http/router.h"

namespace quor::http {

// The gateway's HTTP/1.1 server. A few I/O threads accept, parse and write; the handlers,
// which block (the runtime lock, the store, GitHub), run on a separate pool of worker threads
// so that a slow handler never stalls other connections. Routes marked inline (liveness,
// fixed pages) are answered on the I/O thread, so they come back even while every worker is
// busy. Requests of one connection are
// answered in turn, with keep-alive.
//
// A request body longer than the limit is answered 413 and the connection is closed. A
// handler that throws ends its connection without an answer (the failure is printed on
// standard error) and the server goes on.
inline constexpr size_t kRequestBodyLimit = 2 * 1024 * 1024;  // bytes

struct HttpServerOptions {
  size_t io_threads = 0;      // 0: a default from the number of cores
  size_t worker_threads = 0;  // 0: a default from the number of cores
  size_t body_limit = kRequestBodyLimit;
};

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
