#include "http/http_server.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/basic_auth.h"
#include "util/ascii.h"
#include "util/log.h"

namespace quor::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// After refusing a request whose body is left unread, how long (and how many bytes) input is
// still read and dropped, so that closing the socket does not reset the connection before the
// client has read the refusal.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
constexpr size_t kReadChunk = 8 * 1024;  // bytes asked of the socket per read
// A body's share of the body budget grows by this much at a time, as its bytes arrive.
constexpr size_t kBodyStep = 64 * 1024;
constexpr int kListenBacklog = 128;
// Descriptors left for everything but client connections: the store's files, child processes,
// outgoing calls, the event loop itself.
constexpr size_t kReservedDescriptors = 128;

constexpr std::string_view kBodyTooLarge =
    "Failed to buffer the request body: length limit exceeded";
constexpr std::string_view kBodiesBusy =
    "Too many request bodies are being received at once; try again shortly.";
constexpr std::string_view kBodyTooSlow = "The request body arrived too slowly.";
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Written straight to a connection over the cap, which is then closed.
constexpr std::string_view kTooManyConnections =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Retry-After: 1\r\n"
    "Connection: close\r\n"
    "Content-Length: 40\r\n"
    "\r\n"
    "Too many connections; try again shortly.";

void set_close_on_exec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  const asio::ip::address address = endpoint.address();
  std::string text = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return text + ":" + std::to_string(endpoint.port());
}

bool is_loopback(const asio::ip::address& address) {
  if (address.is_v4()) return address.to_v4().is_loopback();
  const asio::ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).is_loopback();
  }
  return v6.is_loopback();
}

// Errors that concern only the connection being accepted; accepting goes on at once.
bool is_connection_error(const beast::error_code& ec) {
  return ec == asio::error::connection_aborted || ec == asio::error::connection_refused ||
         ec == asio::error::connection_reset;
}

std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.size() > 5) return std::nullopt;
  const std::optional<uint64_t> value = util::parse_decimal(text, 65535);
  if (!value) return std::nullopt;
  return static_cast<uint16_t>(*value);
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

// kMaxConnections, or what the descriptor limit leaves after the reserve.
size_t default_max_connections() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  const size_t descriptors = static_cast<size_t>(limit.rlim_cur);
  const size_t room =
      descriptors > 2 * kReservedDescriptors ? descriptors - kReservedDescriptors : descriptors / 2;
  return std::clamp<size_t>(room, 1, kMaxConnections);
}

// Bytes of request bodies in flight over all connections.
class BodyBudget {
 public:
  explicit BodyBudget(size_t limit) : limit_(limit) {}

  bool take(size_t bytes) {
    size_t used = used_.load();
    do {
      if (bytes > limit_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes));
    return true;
  }
  void give_back(size_t bytes) { used_ -= bytes; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

// A share of the budget, given back when dropped. It grows as the body arrives.
class BodyReservation {
 public:
  BodyReservation() = default;
  BodyReservation(BodyBudget& budget, size_t bytes) : budget_(&budget), bytes_(bytes) {}
  BodyReservation(BodyReservation&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
  BodyReservation& operator=(BodyReservation&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~BodyReservation() { release(); }

  size_t bytes() const { return bytes_; }
  // Takes `more` bytes besides; false (and nothing taken) when the budget has no room.
  bool grow(size_t more) {
    if (budget_ == nullptr || !budget_->take(more)) return false;
    bytes_ += more;
    return true;
  }

  void release() {
    if (budget_ != nullptr) budget_->give_back(bytes_);
    budget_ = nullptr;
  }

 private:
  BodyBudget* budget_ = nullptr;
  size_t bytes_ = 0;
};

class Connection;

}  // namespace

struct HttpServer::Impl {
  Impl(Router routes, Options opts)
      : router(std::move(routes)),
        options(std::move(opts)),
        budget(options.body_budget),
        open_budget(options.open_body_budget),
        workers(options.worker_threads != 0 ? options.worker_threads : default_worker_threads()) {
    if (options.io_threads == 0) options.io_threads = default_io_threads();
    if (options.max_connections == 0) options.max_connections = default_max_connections();
  }

  ~Impl() {
    ioc.stop();
    workers.join();
  }

  void accept();
  void refuse_connection(tcp::socket& socket);
  // At the cap: closes the connection that has waited longest for a complete request head.
  // False when every connection is busy with a request.
  bool make_room();
  void run_io();

  Router router;
  Options options;
  BodyBudget budget;
  BodyBudget open_budget;  // for the routes Basic authentication leaves open
  std::atomic<size_t> connections{0};
  // Connections closed to make room and not yet gone; they count towards `connections` until
  // then, but no longer take a place.
  std::atomic<size_t> evicting{0};
  // Connections waiting for a complete request head, the longest waiting first.
  std::mutex waiting_mutex;
  std::list<std::weak_ptr<Connection>> waiting;
  asio::thread_pool workers;
  asio::io_context ioc;  // declared after `workers`, so destroyed (with its connections) first
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_pause{ioc};
};

namespace {

// "request {method} {path} failed: {what}" for a handler or router that threw. The texts are
// cut at a NUL byte, as the C formatting of this line always did.
void log_failed_request(const Request& request, const char* what) {
  util::log_line(std::string("request ") + request.method.c_str() + " " + request.path.c_str() +
                 " failed: " + what);
}

// One client connection. Exactly one operation is outstanding at any time (a read, a handler
// on the worker pool, or a write), all on the connection's strand, so no lock is needed.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)),
        server_(server),
        read_buffer_(kReadChunk),
        head_parser_(server.options.request_limits),
        rate_timer_(stream_.get_executor()) {
    beast::error_code ec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(ec);
    if (!ec) {
      peer_ = endpoint_text(peer);
      peer_is_loopback_ = is_loopback(peer.address());
    }
  }

  ~Connection() {
    leave_waiting();
    if (evicted_) server_.evicting.fetch_sub(1);
    server_.connections.fetch_sub(1);
  }

  void start() { next_request(); }

  // Called by make_room with the waiting mutex held: the connection is out of the list now.
  void left_waiting_list() { waiting_at_.reset(); }

  // Closes the connection to make room, unless it has received a complete head meanwhile (or
  // finished a request and waits again, at the back of the list).
  void evict() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] {
      bool moot = !self->awaiting_head_;
      {
        std::lock_guard lock(self->server_.waiting_mutex);
        moot = moot || self->waiting_at_.has_value();
      }
      if (moot) {
        self->server_.evicting.fetch_sub(1);
        return;
      }
      self->evicted_ = true;
      self->close();
    });
  }

 private:
  using Clock = std::chrono::steady_clock;
  using WaitingList = std::list<std::weak_ptr<Connection>>;

  void enter_waiting() {
    awaiting_head_ = true;
    std::lock_guard lock(server_.waiting_mutex);
    if (waiting_at_) return;
    waiting_at_ = server_.waiting.insert(server_.waiting.end(), weak_from_this());
  }

  void leave_waiting() {
    awaiting_head_ = false;
    std::lock_guard lock(server_.waiting_mutex);
    if (!waiting_at_) return;
    server_.waiting.erase(*waiting_at_);
    waiting_at_.reset();
  }

  void next_request() {
    head_parser_.reset();
    chunked_.reset();
    request_ = Request{};
    dispatch_ = Router::Dispatch{};
    reservation_.release();
    version_ = 11;
    head_method_ = false;
    keep_alive_ = false;
    head_started_ = false;
    unread_body_ = false;
    too_slow_ = false;
    enter_waiting();
    parse_head();
  }

  // Reads into input_, then calls `then`; a failed or timed-out read closes the connection, and
  // one cancelled for a body that came too slowly answers 408.
  template <typename Then>
  void read_more(Then then) {
    stream_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this(), then](beast::error_code ec, size_t n) {
                              if (ec)
                                return self->too_slow_ ? self->cut_slow_body() : self->close();
                              self->input_.append(self->read_buffer_.data(), n);
                              (self.get()->*then)();
                            });
  }

  void parse_head() {
    switch (head_parser_.parse(input_)) {
      case ParseState::kComplete:
        return on_head();
      case ParseState::kFailed:
        return refuse_malformed(head_parser_.failure());
      case ParseState::kIncomplete:
        break;
    }
    if (input_.empty()) {
      stream_.expires_after(server_.options.idle_timeout);
    } else {
      if (!head_started_) {
        head_started_ = true;
        head_deadline_ = Clock::now() + server_.options.head_timeout;
      }
      stream_.expires_at(head_deadline_);
    }
    read_more(&Connection::parse_head);
  }

  void on_head() {
    leave_waiting();
    RequestHead& head = head_parser_.head();
    input_.erase(0, head_parser_.consumed());
    version_ = head.minor_version == 0 ? 10 : 11;
    head_method_ = head.method == "HEAD";
    keep_alive_ = head.keep_alive;
    const bool has_body = head.has_body();

    // An absolute-form target names the host itself; the Host field is then ignored.
    std::optional<std::string_view> authority;
    if (std::optional<AbsoluteTarget> absolute = split_absolute_target(head.target)) {
      request_ = Request::from_target(head.method, absolute->origin_form);
      authority = absolute->authority;
    } else {
      request_ = Request::from_target(head.method, head.target);
      if (head.host) authority = *head.host;
    }
    for (auto& [name, value] : head.fields) request_.headers.add(std::move(name), std::move(value));
    request_.peer = peer_;

    const HostPolicy& hosts = server_.options.hosts;
    if (!hosts.serves_any_host() && !is_host_check_exempt(request_.method, request_.path)) {
      // HTTP/1.0 clients may leave Host out; only a local one is served without it.
      const bool allowed =
          authority ? hosts.allows(*authority) : head.minor_version == 0 && peer_is_loopback_;
      if (!allowed) return refuse(misdirected_host(authority.value_or("")), has_body);
    }

    std::optional<Response> refusal;
    try {
      dispatch_ = server_.router.dispatch(request_);
      if (dispatch_.answer) {
        refusal = std::move(*dispatch_.answer);
        dispatch_.answer.reset();
      }
    } catch (const std::exception& e) {
      log_failed_request(request_, e.what());
      return close();
    }
    if (refusal) return refuse(std::move(*refusal), has_body);

    // No GET route reads a body: such a request is answered without it, then closed.
    const bool reads_body = has_body && request_.method != "GET" && request_.method != "HEAD";
    const size_t body_limit = server_.options.body_limit;
    if (reads_body && head.framing == BodyFraming::kLength && head.content_length > body_limit) {
      return refuse(text_response(413, kBodyTooLarge), true);
    }
    try {
      refusal = server_.router.check_head(dispatch_, request_);
    } catch (const std::exception& e) {
      log_failed_request(request_, e.what());
      return close();
    }
    if (refusal) return refuse(std::move(*refusal), has_body);
    if (!has_body) return run();
    if (!reads_body) {
      keep_alive_ = false;
      unread_body_ = true;
      return run();
    }

    // The most the body can come to; its share of the budget is taken a step at a time as its
    // bytes arrive, so a slow sender holds only what it has sent.
    body_most_ = head.framing == BodyFraming::kLength ? static_cast<size_t>(head.content_length)
                                                      : body_limit;
    BodyBudget& budget = is_auth_exempt_path(request_.path) ? server_.open_budget : server_.budget;
    const size_t first = std::min(body_most_, kBodyStep);
    if (!budget.take(first)) return refuse_busy();
    reservation_ = BodyReservation(budget, first);
    request_.body.reserve(first);
    if (head.framing == BodyFraming::kLength) {
      body_left_ = body_most_;
    } else {
      chunked_.emplace(server_.options.request_limits, body_limit);
    }
    body_deadline_ = Clock::now() + server_.options.body_timeout;
    reading_body_ = true;
    ++body_number_;
    start_rate_window();

    if (!head.expect_continue) return read_body();
    stream_.expires_after(server_.options.write_timeout);
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) return self->close();
                        self->read_body();
                      });
  }

  void refuse_busy() {
    Response busy = text_response(503, kBodiesBusy);
    busy.headers.set("retry-after", "1");
    refuse(std::move(busy), /*unread_input=*/true);
  }

  // Makes the body's share cover what it will hold once `input_` is taken in (the decoded
  // bytes of a chunked body are never more than its input). False when the budget has no room.
  bool reserve_for_input() {
    const size_t need = std::min(body_most_, request_.body.size() + input_.size());
    if (need <= reservation_.bytes()) return true;
    const size_t steps = (need - reservation_.bytes() + kBodyStep - 1) / kBodyStep;
    const size_t target = std::min(body_most_, reservation_.bytes() + steps * kBodyStep);
    if (!reservation_.grow(target - reservation_.bytes())) return false;
    request_.body.reserve(target);
    return true;
  }

  void read_body() {
    if (!reserve_for_input()) {
      stop_rate_window();
      return refuse_busy();
    }
    if (chunked_) {
      size_t used = 0;
      const ParseState state = chunked_->feed(input_, request_.body, used);
      input_.erase(0, used);
      window_bytes_ += used;
      if (state == ParseState::kComplete) return run();
      if (state == ParseState::kFailed) {
        stop_rate_window();
        return refuse_malformed(chunked_->failure());
      }
    } else {
      const size_t take = std::min(body_left_, input_.size());
      request_.body.append(input_, 0, take);
      input_.erase(0, take);
      body_left_ -= take;
      window_bytes_ += take;
      if (body_left_ == 0) return run();
    }
    if (too_slow_) return cut_slow_body();
    stream_.expires_at(body_deadline_);
    read_more(&Connection::read_body);
  }

  // The minimum rate of a body: each window must bring min_body_bytes, or the rest of the body
  // when less is left. Checked when a window ends; a body behind it has its read cancelled.
  void start_rate_window() {
    const size_t least = server_.options.min_body_bytes;
    window_need_ = chunked_ ? least : std::min(least, body_left_);
    window_bytes_ = 0;
    rate_timer_.expires_after(server_.options.min_body_window);
    rate_timer_.async_wait([self = shared_from_this(), body = body_number_](beast::error_code ec) {
      if (ec || !self->reading_body_ || self->body_number_ != body) return;
      if (self->window_bytes_ >= self->window_need_) return self->start_rate_window();
      self->too_slow_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  void stop_rate_window() {
    reading_body_ = false;
    rate_timer_.cancel();
  }

  void cut_slow_body() {
    too_slow_ = false;
    stop_rate_window();
    refuse(text_response(408, kBodyTooSlow), /*unread_input=*/true);
  }

  // A request whose framing is broken: what follows it cannot be read.
  void refuse_malformed(const ParseFailure& failure) {
    refuse(text_response(failure.status, failure.reason), /*unread_input=*/true);
  }

  // Answers from the head. With input left unread (a body, broken framing) the connection is
  // closed after the answer.
  void refuse(Response response, bool unread_input) {
    if (unread_input) keep_alive_ = false;
    write(std::move(response), /*linger=*/unread_input);
  }

  void run() {
    stop_rate_window();
    stream_.expires_never();
    if (dispatch_.runs_inline) {
      // Never blocks: answered on this I/O thread, whatever the worker pool is doing.
      std::optional<Response> response = answer();
      request_ = Request{};
      reservation_.release();
      if (!response) return close();
      return write(std::move(*response), unread_body_);
    }
    asio::post(server_.workers, [self = shared_from_this()] { self->run_handler(); });
  }

  // On a worker thread; the connection waits for it, so its members are not shared meanwhile.
  void run_handler() {
    std::optional<Response> response = answer();
    request_ = Request{};
    reservation_.release();
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), response = std::move(response)]() mutable {
                 if (!response) return self->close();
                 self->write(std::move(*response), self->unread_body_);
               });
  }

  // The router's answer, or nothing when the handler threw (printed on standard error).
  std::optional<Response> answer() {
    try {
      return server_.router.run(dispatch_, request_);
    } catch (const std::exception& e) {
      log_failed_request(request_, e.what());
    } catch (...) {
      log_failed_request(request_, "unknown exception");
    }
    return std::nullopt;
  }

  void write(Response response, bool linger) {
    if (response.body_stream) return write_stream(std::move(response), linger);
    auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
    message->version(version_);
    message->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers.fields()) message->insert(name, value);
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive_);
    message->prepare_payload();  // Content-Length of the body, also for HEAD

    auto done = [self = shared_from_this(), message, linger](beast::error_code ec, size_t) {
      self->on_write(ec, message->keep_alive(), linger);
    };
    stream_.expires_after(server_.options.write_timeout);
    if (head_method_) {
      // HEAD: the status and headers of the answer, without its body.
      auto serializer = std::make_shared<bhttp::response_serializer<bhttp::string_body>>(*message);
      bhttp::async_write_header(
          stream_, *serializer,
          [done = std::move(done), serializer](beast::error_code ec, size_t n) { done(ec, n); });
    } else {
      bhttp::async_write(stream_, *message, std::move(done));
    }
  }

  // A streamed body: the header, then each piece as a chunk as soon as the worker pool has
  // produced it (one piece at a time: memory holds a piece, never the body), then the last
  // chunk. An HTTP/1.0 client gets the pieces as they are and the end of the connection. Each
  // write has the write time-out, and the client must take the answer at a minimum rate: one
  // that takes less than min_send_bytes in a min_send_window while bytes wait for it is cut
  // off, so that a slow reader holds its place (and its piece) for seconds, not hours.
  void write_stream(Response response, bool linger) {
    auto header = std::make_shared<bhttp::response<bhttp::empty_body>>();
    header->version(version_);
    header->result(static_cast<unsigned>(response.status));
    for (auto& [name, value] : response.headers.fields()) header->insert(name, value);
    const bool chunked = version_ >= 11;
    if (!chunked) keep_alive_ = false;
    header->keep_alive(keep_alive_);
    header->chunked(chunked);
    auto serializer = std::make_shared<bhttp::response_serializer<bhttp::empty_body>>(*header);
    auto stream = std::make_shared<StreamState>(std::move(response.body_stream), chunked, linger);
    stream_.expires_after(server_.options.write_timeout);
    bhttp::async_write_header(
        stream_, *serializer,
        [self = shared_from_this(), header, serializer, stream](beast::error_code ec, size_t) {
          if (ec) return self->close();
          if (self->head_method_) return self->on_write(ec, self->keep_alive_, stream->linger);
          ++self->answer_number_;
          self->start_send_window();
          self->next_piece(stream);
        });
  }

  struct StreamState {
    StreamState(BodyStream source, bool is_chunked, bool lingers)
        : next(std::move(source)), chunked(is_chunked), linger(lingers) {}
    BodyStream next;
    bool chunked;
    bool linger;
  };

  // On the worker pool: the next piece, framed as a chunk (with the last chunk after the last
  // piece) for a chunked answer.
  void next_piece(std::shared_ptr<StreamState> stream) {
    asio::post(server_.workers, [self = shared_from_this(), stream] {
      auto piece = std::make_shared<std::string>();
      std::expected<bool, std::string> more = std::unexpected(std::string("no piece"));
      try {
        more = stream->next(*piece);
      } catch (const std::exception& e) {
        more = std::unexpected(std::string(e.what()));
      } catch (...) {
        more = std::unexpected(std::string("unknown exception"));
      }
      if (more && stream->chunked) {
        std::string framed;
        if (!piece->empty()) {
          char size[24];
          const int n = std::snprintf(size, sizeof size, "%zx\r\n", piece->size());
          framed.reserve(piece->size() + static_cast<size_t>(n) + 8);
          framed.append(size, static_cast<size_t>(n)).append(*piece).append("\r\n");
        }
        if (!*more) framed += "0\r\n\r\n";
        *piece = std::move(framed);
      }
      asio::post(self->stream_.get_executor(),
                 [self, stream, piece, more] { self->send_piece(stream, piece, more); });
    });
  }

  void send_piece(std::shared_ptr<StreamState> stream, std::shared_ptr<std::string> piece,
                  const std::expected<bool, std::string>& more) {
    if (!more) {
      util::log_line(std::string("answer cut short: ") + more.error().c_str());
      return close();
    }
    send_bytes(stream, std::move(piece), 0, /*last=*/!*more);
  }

  // Writes piece[at...] as the socket takes it, counting what goes towards the minimum rate.
  void send_bytes(std::shared_ptr<StreamState> stream, std::shared_ptr<std::string> piece,
                  size_t at, bool last) {
    if (at == piece->size()) {
      if (!last) return next_piece(stream);
      stop_send_window();
      return on_write({}, stream->chunked && keep_alive_, stream->linger);
    }
    stream_.expires_after(server_.options.write_timeout);
    stream_.async_write_some(
        asio::buffer(piece->data() + at, piece->size() - at),
        [self = shared_from_this(), stream, piece, at, last](beast::error_code ec, size_t n) {
          if (ec) return self->close();
          self->sent_bytes_ += n;
          self->send_bytes(stream, piece, at + n, last);
        });
  }

  // Bytes of the answer the client has taken: written, less what the socket still holds for it
  // (sent but not acknowledged, or not yet sent). What the socket took is no measure: its
  // buffer grows to megabytes.
  uint64_t taken_by_client(uint64_t& queued) {
    int held = 0;
    if (::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &held) != 0 || held < 0) held = 0;
    queued = static_cast<uint64_t>(held);
    return sent_bytes_ - std::min(sent_bytes_, queued);
  }

  // The minimum rate of a streamed answer, checked when a window ends: a client that has
  // bytes waiting for it and took less than min_send_bytes of them in the window is cut off.
  // When nothing waits for it, the answer was waiting for its next piece, not the client.
  void start_send_window() {
    uint64_t queued = 0;
    taken_at_window_ = taken_by_client(queued);
    rate_timer_.expires_after(server_.options.min_send_window);
    rate_timer_.async_wait(
        [self = shared_from_this(), answer = answer_number_](beast::error_code ec) {
          if (ec || !self->sending_ || self->answer_number_ != answer) return;
          uint64_t waiting = 0;
          const uint64_t taken = self->taken_by_client(waiting) - self->taken_at_window_;
          if (waiting == 0 || taken >= self->server_.options.min_send_bytes) {
            return self->start_send_window();
          }
          self->close(/*reset=*/true);
        });
    sending_ = true;
  }

  void stop_send_window() {
    sending_ = false;
    rate_timer_.cancel();
  }

  void on_write(const beast::error_code& ec, bool keep_alive, bool linger) {
    if (ec) return close();
    if (keep_alive) return next_request();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) {
      input_.clear();
      input_.shrink_to_fit();
      stream_.expires_after(kLingerTimeout);
      return drain();
    }
    close();
  }

  // Reads and drops what the client still sends, until it closes, the time-out or a byte cap.
  void drain() {
    stream_.async_read_some(asio::buffer(read_buffer_),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ >= kLingerBytes) return self->close();
                              self->drain();
                            });
  }

  // `reset`: closes with a reset, dropping what the socket still holds for the client, so a
  // reader that was cut off learns it now, not once it has read what was queued for it.
  void close(bool reset = false) {
    leave_waiting();
    stop_rate_window();
    sending_ = false;
    beast::error_code ignored;
    if (reset) {
      stream_.socket().set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    }
    stream_.socket().close(ignored);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  std::string peer_;
  bool peer_is_loopback_ = false;

  std::string input_;  // bytes received and not yet used
  std::vector<char> read_buffer_;
  RequestHeadParser head_parser_;
  bool head_started_ = false;
  Clock::time_point head_deadline_;

  Request request_;
  Router::Dispatch dispatch_;
  BodyReservation reservation_;
  size_t body_left_ = 0;  // bytes of a Content-Length body still to come
  size_t body_most_ = 0;  // the declared length, or the body limit for a chunked body
  std::optional<ChunkedBodyDecoder> chunked_;
  Clock::time_point body_deadline_;
  asio::steady_timer rate_timer_;
  bool reading_body_ = false;
  bool too_slow_ = false;     // the rate timer cancelled the body's read
  uint64_t body_number_ = 0;  // bodies read on this connection; tells a stale timer apart
  size_t window_bytes_ = 0;   // body bytes taken since the window began
  size_t window_need_ = 0;

  unsigned version_ = 11;
  bool head_method_ = false;
  bool keep_alive_ = false;
  bool unread_body_ = false;  // the answer goes out with the body unread: close after it
  size_t drained_ = 0;

  // Waiting for a complete request head; only on the strand.
  bool awaiting_head_ = false;
  // The place in the server's waiting list; guarded by the server's waiting_mutex.
  std::optional<WaitingList::iterator> waiting_at_;
  bool evicted_ = false;  // closed to make room

  // A streamed answer being sent.
  bool sending_ = false;
  uint64_t answer_number_ = 0;    // streamed answers on this connection; tells a stale timer apart
  uint64_t sent_bytes_ = 0;       // written to the socket, over the connection's life
  uint64_t taken_at_window_ = 0;  // taken by the client when the rate window began
};

}  // namespace

void HttpServer::Impl::refuse_connection(tcp::socket& socket) {
  beast::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(kTooManyConnections.data(), kTooManyConnections.size()), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

bool HttpServer::Impl::make_room() {
  std::shared_ptr<Connection> oldest;
  {
    std::lock_guard lock(waiting_mutex);
    // An entry whose connection is already going is left for its destructor to remove.
    for (auto at = waiting.begin(); at != waiting.end() && !oldest; ++at) {
      oldest = at->lock();
      if (oldest) {
        oldest->left_waiting_list();
        waiting.erase(at);
        break;
      }
    }
  }
  if (!oldest) return false;
  evicting.fetch_add(1);
  oldest->evict();
  return true;
}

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
    set_close_on_exec(socket.native_handle());
    const size_t going = evicting.load();
    const size_t open = connections.load();
    if (open - std::min(open, going) >= options.max_connections && !make_room()) {
      refuse_connection(socket);
      return accept();
    }
    connections.fetch_add(1);
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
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
      util::log_line(std::string("connection failed: ") + e.what());
    } catch (...) {
      util::log_line("connection failed: unknown exception");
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

  auto impl = std::make_unique<Impl>(std::move(router), std::move(options));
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

size_t HttpServer::max_connections() const { return impl_->options.max_connections; }

void HttpServer::set_router(Router router) { impl_->router = std::move(router); }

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
