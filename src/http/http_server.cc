#include "http/http_server.h"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

namespace quor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Longest wait for the next request on a connection, or for the rest of one, or for the
// client to take an answer. Not applied while a handler runs.
constexpr std::chrono::seconds kIoTimeout{120};
// After refusing a body, how long unread input is still drained so that closing the socket
// does not reset the connection before the client has read the refusal.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
constexpr uint32_t kHeaderLimit = 64 * 1024;  // bytes of request line and header fields
constexpr int kListenBacklog = 128;

constexpr std::string_view kBodyTooLarge =
    "Failed to buffer the request body: length limit exceeded";

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

// Errors that concern only the connection being accepted; accepting goes on at once.
bool is_connection_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

size_t default_io_threads() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(cores / 2, 1, 4);
}

// Handlers block on the runtime lock, the store and outside calls (GitHub answers take tens of
// milliseconds), so the pool is sized for concurrency, not for cores. Idle workers sleep.
size_t default_worker_threads() {
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::max<size_t>(64, 4 * cores);
}

}  // namespace

struct HttpServer::Impl {
  Impl(Router routes, Options opts)
      : router(std::move(routes)),
        options(opts),
        workers(opts.worker_threads != 0 ? opts.worker_threads : default_worker_threads()) {
    if (options.io_threads == 0) options.io_threads = default_io_threads();
  }

  ~Impl() {
    ioc.stop();
    workers.join();
  }

  void accept();
  void run_io();

  Router router;
  Options options;
  asio::thread_pool workers;
  asio::io_context ioc;  // declared after `workers`, so destroyed (with its connections) first
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_pause{ioc};
};

namespace {

// One client connection. Exactly one operation is outstanding at any time (a read, a handler
// on the worker pool, or a write), all on the connection's strand, so no lock is needed.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}

  void start() { read_header(); }

 private:
  void read_header() {
    parser_.emplace();
    parser_->body_limit(server_.options.body_limit);
    parser_->header_limit(kHeaderLimit);
    stream_.expires_after(kIoTimeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Connection::on_header, shared_from_this()));
  }

  void on_header(beast::error_code ec, size_t) {
    if (ec) return on_read_error(ec);
    const auto& header = parser_->get();
    version_ = header.version();
    head_ = header.method_string() == "HEAD";
    if (parser_->is_done()) return dispatch();
    if (beast::iequals(header[http::field::expect], "100-continue")) {
      auto interim =
          std::make_shared<http::response<http::empty_body>>(http::status::continue_, version_);
      stream_.expires_after(kIoTimeout);
      http::async_write(stream_, *interim,
                        [self = shared_from_this(), interim](beast::error_code write_ec, size_t) {
                          if (write_ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  void read_body() {
    stream_.expires_after(kIoTimeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return self->on_read_error(ec);
                       self->dispatch();
                     });
  }

  void on_read_error(const beast::error_code& ec) {
    if (ec == http::error::body_limit) {
      if (parser_->is_header_done()) {
        version_ = parser_->get().version();
        head_ = parser_->get().method_string() == "HEAD";
      }
      keep_alive_ = false;
      return write(text_response(413, kBodyTooLarge), /*linger=*/true);
    }
    // End of stream, time-out or a malformed request: nothing sensible to answer.
    close();
  }

  void dispatch() {
    http::request<http::string_body> message = parser_->release();
    parser_.reset();
    keep_alive_ = message.keep_alive();

    Request request = Request::from_target(std::string(message.method_string()),
                                           std::string_view(message.target()));
    for (const auto& field : message) {
      request.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = std::move(message.body());
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) request.peer = endpoint_text(peer);

    stream_.expires_never();
    if (server_.router.runs_inline(request)) {
      // Never blocks: answered on this I/O thread, whatever the worker pool is doing.
      return write(answer(request), /*linger=*/false);
    }
    asio::post(server_.workers,
               [self = shared_from_this(), request = std::move(request)]() mutable {
                 self->run_handler(request);
               });
  }

  // The router's answer, or nothing when the handler threw (printed on standard error).
  std::optional<Response> answer(Request& request) {
    try {
      return server_.router.handle(request);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "request %s %s failed: %s\n", request.method.c_str(),
                   request.path.c_str(), e.what());
    } catch (...) {
      std::fprintf(stderr, "request %s %s failed: unknown exception\n", request.method.c_str(),
                   request.path.c_str());
    }
    return std::nullopt;
  }

  void write(std::optional<Response> response, bool linger) {
    if (!response) return close();
    write(std::move(*response), linger);
  }

  // On a worker thread.
  void run_handler(Request& request) {
    std::optional<Response> response = answer(request);
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), response = std::move(response)]() mutable {
                 if (!response) return self->close();
                 self->write(std::move(*response), /*linger=*/false);
               });
  }

  void write(Response response, bool linger) {
    if (response.body_stream) return write_stream(std::move(response));
    auto message = std::make_shared<http::response<http::string_body>>();
    message->version(version_);
    message->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers.fields()) message->insert(name, value);
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive_);
    message->prepare_payload();  // Content-Length of the body, also for HEAD

    auto done = [self = shared_from_this(), message, linger](beast::error_code ec, size_t) {
      self->on_write(ec, message->keep_alive(), linger);
    };
    stream_.expires_after(kIoTimeout);
    if (head_) {
      // HEAD: the status and headers of the answer, without its body.
      auto serializer = std::make_shared<http::response_serializer<http::string_body>>(*message);
      http::async_write_header(
          stream_, *serializer,
          [done = std::move(done), serializer](beast::error_code ec, size_t n) { done(ec, n); });
    } else {
      http::async_write(stream_, *message, std::move(done));
    }
  }

  // A streamed body: the header, then each piece as a chunk as soon as the worker pool has
  // produced it (one piece at a time: memory holds a piece, never the body), then the last
  // chunk. An HTTP/1.0 client gets the pieces as they are and the end of the connection.
  void write_stream(Response response) {
    auto header = std::make_shared<http::response<http::empty_body>>();
    header->version(version_);
    header->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers.fields()) header->insert(name, value);
    const bool chunked = version_ >= 11;
    if (!chunked) keep_alive_ = false;
    header->keep_alive(keep_alive_);
    header->chunked(chunked);
    auto serializer = std::make_shared<http::response_serializer<http::empty_body>>(*header);
    auto stream = std::make_shared<BodyStream>(std::move(response.body_stream));
    stream_.expires_after(kIoTimeout);
    http::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), header, serializer, stream, chunked](beast::error_code ec,
                                                                         size_t) {
          if (ec) return self->close();
          if (self->head_) return self->on_write(ec, self->keep_alive_, /*linger=*/false);
          self->next_piece(stream, chunked);
        });
  }

  void next_piece(std::shared_ptr<BodyStream> stream, bool chunked) {
    asio::post(server_.workers, [self = shared_from_this(), stream, chunked] {
      auto piece = std::make_shared<std::string>();
      std::expected<bool, std::string> more = std::unexpected(std::string("no piece"));
      try {
        more = (*stream)(*piece);
      } catch (const std::exception& e) {
        more = std::unexpected(std::string(e.what()));
      } catch (...) {
        more = std::unexpected(std::string("unknown exception"));
      }
      asio::post(self->stream_.get_executor(), [self, stream, chunked, piece, more] {
        self->send_piece(stream, chunked, piece, more);
      });
    });
  }

  void send_piece(std::shared_ptr<BodyStream> stream, bool chunked,
                  std::shared_ptr<std::string> piece, const std::expected<bool, std::string>& more) {
    if (!more) {
      std::fprintf(stderr, "answer cut short: %s\n", more.error().c_str());
      return close();
    }
    const bool last = !*more;
    auto after = [self = shared_from_this(), stream, chunked, piece, last](beast::error_code ec,
                                                                          size_t) {
      if (ec) return self->close();
      if (!last) return self->next_piece(stream, chunked);
      if (!chunked) return self->on_write(ec, /*keep_alive=*/false, /*linger=*/false);
      self->stream_.expires_after(kIoTimeout);
      asio::async_write(self->stream_, http::make_chunk_last(),
                        [self](beast::error_code end_ec, size_t) {
                          self->on_write(end_ec, self->keep_alive_, /*linger=*/false);
                        });
    };
    stream_.expires_after(kIoTimeout);
    if (piece->empty()) {
      asio::post(stream_.get_executor(), [after = std::move(after)]() mutable { after({}, 0); });
    } else if (chunked) {
      asio::async_write(stream_, http::make_chunk(asio::buffer(*piece)), std::move(after));
    } else {
      asio::async_write(stream_, asio::buffer(*piece), std::move(after));
    }
  }

  void on_write(const beast::error_code& ec, bool keep_alive, bool linger) {
    if (ec) return close();
    if (keep_alive) return read_header();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) return drain();
    close();
  }

  // Reads and drops what the client still sends, until it closes, a time-out or a byte cap.
  void drain() {
    stream_.expires_after(kLingerTimeout);
    drain_buffer_.resize(64 * 1024);
    stream_.async_read_some(asio::buffer(drain_buffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  unsigned version_ = 11;
  bool head_ = false;
  bool keep_alive_ = false;
  std::vector<char> drain_buffer_;
  size_t drained_ = 0;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (ec) {
      if (!acceptor.is_open()) return;
      if (is_connection_error(ec)) return accept();
      // Out of descriptors or the like: try again in a second rather than spin.
      accept_pause.expires_after(std::chrono::seconds(1));
      accept_pause.async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec) accept();
      });
      return;
    }
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    set_close_on_exec(socket.native_handle());
    std::make_shared<Connection>(std::move(socket), *this)->start();
    accept();
  });
}

void HttpServer::Impl::run_io() {
  // A completion handler that throws ends only its own connection (whose last reference goes
  // with it); the thread goes back to serving.
  while (true) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      std::fprintf(stderr, "connection failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "connection failed: unknown exception\n");
    }
  }
}

std::expected<std::unique_ptr<HttpServer>, std::string> HttpServer::bind(std::string_view host,
                                                                         std::string_view port,
                                                                         Router router,
                                                                         Options options) {
  std::signal(SIGPIPE, SIG_IGN);
  const std::string address_text = std::string(host) + ":" + std::string(port);
  if (!parse_port(port)) return std::unexpected("invalid port in " + address_text);
  std::string_view name = host;
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }

  auto impl = std::make_unique<Impl>(std::move(router), options);
  tcp::resolver resolver(impl->ioc);
  beast::error_code ec;
  const auto endpoints = resolver.resolve(name, port, tcp::resolver::numeric_service, ec);
  if (ec) return std::unexpected("could not resolve " + address_text + ": " + ec.message());
  if (endpoints.empty()) return std::unexpected(std::string("could not resolve to any address"));

  std::string last_error;
  for (const auto& entry : endpoints) {
    tcp::acceptor& acceptor = impl->acceptor;
    beast::error_code step;
    acceptor.open(entry.endpoint().protocol(), step);
    if (!step) set_close_on_exec(acceptor.native_handle());
    if (!step) acceptor.set_option(asio::socket_base::reuse_address(true), step);
    if (!step) acceptor.bind(entry.endpoint(), step);
    if (!step) acceptor.listen(kListenBacklog, step);
    if (!step) {
      impl->accept();
      return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
    }
    last_error = "could not listen on " + endpoint_text(entry.endpoint()) + ": " + step.message();
    beast::error_code ignored;
    acceptor.close(ignored);
  }
  return std::unexpected(last_error);
}

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() = default;

uint16_t HttpServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void HttpServer::run() {
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->options.io_threads; ++i) {
    threads.emplace_back([this] { impl_->run_io(); });
  }
  impl_->run_io();
  for (std::thread& thread : threads) thread.join();
}

void HttpServer::stop() { impl_->ioc.stop(); }

}  // namespace quor::http
