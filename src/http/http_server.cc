#include "http/http_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <span>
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

using Clock = std::chrono::steady_clock;

// After refusing a request whose body is left unread, how long (and how many bytes) input is
// still read and dropped, so that closing the socket does not reset the connection before the
// client has read the refusal.
constexpr std::chrono::seconds kLingerTimeout{2};
constexpr size_t kLingerBytes = 4 * 1024 * 1024;
// Bytes asked of the socket per read, into the I/O thread's buffer.
constexpr size_t kReadChunk = 64 * 1024;
// A body's buffer grows to hold what has arrived, and then by at least a quarter of itself or
// this much, so that a body arriving fast is not copied at every read.
constexpr size_t kBodyMinStep = 4 * 1024;
// Unsent bytes a streamed answer's socket takes beyond those on their way to the reader: what
// is handed to the socket then follows what the reader takes, not the socket's buffer, which
// grows to megabytes.
constexpr int kUnsentLowWater = 128 * 1024;
// Held for a streamed answer's first piece before it is made: a piece of a state view's spool
// and its chunk framing.
constexpr size_t kPieceGuess = 256 * 1024 + 64;
// Connections the kernel queues for accepting: a burst of new clients waits there, not in
// retries of their handshakes.
constexpr int kListenBacklog = 1024;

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

bool would_block(const beast::error_code& ec) {
  return ec == asio::error::would_block || ec == asio::error::try_again;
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

HttpServerOptions resolved(HttpServerOptions options) {
  if (options.io_threads == 0) options.io_threads = default_io_threads();
  if (options.worker_threads == 0) options.worker_threads = default_worker_threads();
  if (options.max_connections == 0) options.max_connections = default_max_connections();
  return options;
}

// The I/O thread's read buffer; a read's bytes are copied out to their connection at once, so
// a connection waiting for bytes holds no buffer of its own.
std::span<char> read_buffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[kReadChunk]);
  return {buffer.get(), kReadChunk};
}

// Makes the capacity of `text` at least `bytes`, and exactly `bytes` when it has to grow (the
// standard library's reserve may double it).
void reserve_exactly(std::string& text, size_t bytes) {
  if (bytes <= text.capacity()) return;
  std::string grown(bytes, '\0');  // capacity `bytes`
  grown.assign(text);
  text.swap(grown);
}

// Gives back the memory of a string that holds nothing.
void free_if_empty(std::string& text) {
  if (text.empty()) std::string().swap(text);
}

// The heap bytes of a string: none while it is held inline.
size_t heap_bytes(const std::string& text) {
  static const size_t kInline = std::string().capacity();
  return text.capacity() > kInline ? text.capacity() + 1 : 0;
}

// What a request's head holds once read: its texts and its fields.
size_t held_bytes(const Request& request) {
  size_t bytes = heap_bytes(request.method) + heap_bytes(request.path) + heap_bytes(request.query) +
                 heap_bytes(request.peer);
  const auto& fields = request.headers.fields();
  bytes += fields.capacity() * sizeof(fields.front());
  for (const auto& [name, value] : fields) bytes += heap_bytes(name) + heap_bytes(value);
  for (const auto& [name, value] : request.params) {
    bytes +=
        4 * sizeof(void*) + sizeof(name) + sizeof(value) + heap_bytes(name) + heap_bytes(value);
  }
  return bytes;
}

// What an answer's fields hold, besides its body: each field is stored apart, with its links.
size_t held_bytes(const Headers& headers) {
  size_t bytes = 64;  // the status line and the end of the head
  for (const auto& [name, value] : headers.fields()) bytes += name.size() + value.size() + 64;
  return bytes;
}

RoomOptions room_options(const HttpServerOptions& options) {
  RoomOptions room;
  room.places = options.max_connections;
  room.head_budget = options.head_budget;
  room.body_budget = options.body_budget;
  room.open_body_budget = options.open_body_budget;
  room.answer_budget = options.answer_budget;
  room.progress_grace = options.progress_grace;
  room.first_bytes_grace = options.first_bytes_grace;
  room.min_body_bytes = options.min_body_bytes;
  room.min_body_window = options.min_body_window;
  room.min_send_bytes = options.min_send_bytes;
  room.min_send_window = options.min_send_window;
  return room;
}

}  // namespace

struct HttpServer::Impl {
  Impl(Router routes, Options opts)
      : router(std::move(routes)),
        options(resolved(std::move(opts))),
        room(room_options(options)),
        workers(options.worker_threads) {}

  ~Impl() {
    ioc.stop();
    workers.join();
  }

  void accept();
  void run_io();

  Router router;
  Options options;
  Room room;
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

// One client connection. Exactly one operation is outstanding at any time (a wait for bytes,
// a handler on the worker pool, or a write), all on the connection's strand, so no lock is
// needed but the room's, for what the room keeps of it.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, HttpServer::Impl& server)
      : socket_(std::move(socket)),
        server_(server),
        deadline_(socket_.get_executor()),
        rate_timer_(socket_.get_executor()),
        head_parser_(server.options.request_limits),
        body_window_(server.options.min_body_bytes),
        send_meter_(server.options.min_send_bytes, server.options.min_send_window,
                    server.options.min_send_span) {
    beast::error_code ec;
    const tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (!ec) {
      peer_ = endpoint_text(peer);
      peer_is_loopback_ = is_loopback(peer.address());
    }
    // Reads are made once the socket has bytes; they never wait.
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
  }

  ~Connection() { server_.room.leave(seat_); }

  // A place in the room, or 503 and closed when every place holds proven work.
  void start() {
    RoomNotices notices;
    if (!server_.room.admit(seat_, weak_from_this(), socket_.native_handle(), Clock::now(),
                            notices)) {
      return refuse_over_cap();
    }
    tell(notices);
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->next_request(); });
  }

  // Tells the connections a room call closed or cut (outside the room's lock).
  static void tell(const RoomNotices& notices) {
    for (const std::shared_ptr<void>& owner : notices.closed) {
      static_cast<Connection*>(owner.get())->evict();
    }
    for (const std::shared_ptr<void>& owner : notices.bodies_cut) {
      static_cast<Connection*>(owner.get())->cut_body();
    }
    for (const std::shared_ptr<void>& owner : notices.answers_cut) {
      static_cast<Connection*>(owner.get())->cut_answer();
    }
  }

 private:
  enum class Cut : uint8_t { kNone, kTooSlow, kRoom };

  // Over the cap with no room to make: answered at once, then closed.
  void refuse_over_cap() {
    beast::error_code ignored;
    socket_.write_some(asio::buffer(kTooManyConnections.data(), kTooManyConnections.size()),
                       ignored);
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  // Closed to make room; the room has taken its place and shares back already.
  void evict() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  // Its body's share went to another body: a body still arriving is answered 503. One that has
  // arrived meanwhile learns it when its handler would start.
  void cut_body() {
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      if (!self->reading_body_) return;
      self->cut_ = Cut::kRoom;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  // Its answer's share went to another answer: cut off, as a reader below the rate is.
  void cut_answer() {
    asio::post(socket_.get_executor(),
               [self = shared_from_this()] { self->close(/*reset=*/true); });
  }

  // The deadline of the operation about to start; cancelling the socket ends it.
  void arm(Clock::time_point deadline) {
    const uint64_t number = ++io_number_;
    deadline_.expires_at(deadline);
    deadline_.async_wait([weak = weak_from_this(), number](beast::error_code ec) {
      if (ec) return;
      const std::shared_ptr<Connection> self = weak.lock();
      if (!self || self->io_number_ != number) return;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }
  void disarm() { ++io_number_; }

  bool stand(Standing standing) {
    standing_ = standing;
    return server_.room.stand(seat_, standing, Clock::now()) == Room::Step::kGo;
  }

  bool set_head(size_t bytes) {
    RoomNotices notices;
    const bool fits = server_.room.set_head(seat_, bytes, Clock::now(), notices);
    tell(notices);
    return fits;
  }

  void next_request() {
    head_parser_.reset();
    chunked_.reset();
    request_ = Request{};
    dispatch_ = Router::Dispatch{};
    server_.room.release_body(seat_);
    version_ = 11;
    head_method_ = false;
    keep_alive_ = false;
    head_started_ = false;
    unread_body_ = false;
    cut_ = Cut::kNone;
    free_if_empty(input_);
    // Bytes of the next request may have come with the last one.
    if (!stand(input_.empty() ? Standing::kSilent : Standing::kHead)) return close();
    if (!set_head(0)) return close();
    wait_deadline_ = Clock::now() + server_.options.idle_timeout;
    parse_head();
  }

  // Waits, until `deadline`, for bytes on the socket, appends what one read gives (at most
  // `most`) to input_ and calls `then`. The end of the stream, an error or the deadline closes
  // the connection; a read cancelled to cut a body answers for the cut.
  template <typename Then>
  void read_more(Clock::time_point deadline, size_t most, Then then) {
    arm(deadline);
    socket_.async_wait(tcp::socket::wait_read,
                       [self = shared_from_this(), deadline, most, then](beast::error_code ec) {
                         self->disarm();
                         if (ec) return self->read_failed();
                         self->take_bytes(deadline, most, then);
                       });
  }

  // Reads what the socket holds now, as read_more does once it has bytes; waits when it holds
  // none.
  template <typename Then>
  void take_bytes(Clock::time_point deadline, size_t most, Then then) {
    const std::span<char> buffer = read_buffer();
    beast::error_code ec;
    const size_t n =
        socket_.read_some(asio::buffer(buffer.data(), std::min(most, buffer.size())), ec);
    if (would_block(ec)) {
      if (std::exchange(read_nothing_yet_, false) && standing_ == Standing::kSilent) {
        server_.room.found_empty(seat_);
      }
      return read_more(deadline, most, then);
    }
    if (ec) return read_failed();
    read_nothing_yet_ = false;
    append_input(buffer.data(), n);
    (this->*then)();
  }

  // Appends to input_, which grows by doubling but not past the head limit when it need not: a
  // head's buffer is what the head budget counts, and a head of the limit's size holds no more.
  void append_input(const char* bytes, size_t n) {
    const size_t need = input_.size() + n;
    if (need > input_.capacity()) {
      const size_t head_most = server_.options.request_limits.head_bytes;
      reserve_exactly(input_, std::max(need, std::min(2 * input_.capacity(), head_most)));
    }
    input_.append(bytes, n);
  }

  void read_failed() {
    switch (std::exchange(cut_, Cut::kNone)) {
      case Cut::kTooSlow:
        return cut_slow_body();
      case Cut::kRoom:
        stop_rate_window();
        return refuse_busy();
      case Cut::kNone:
        return close();
    }
  }

  bool note_progress(size_t bytes) {
    switch (standing_) {
      case Standing::kWorking:
      case Standing::kLinger:
        return true;
      case Standing::kSilent:
        standing_ = Standing::kHead;
        [[fallthrough]];
      case Standing::kHead:
      case Standing::kBody:
        return server_.room.progress(seat_, bytes, Clock::now());
    }
    return true;
  }

  void parse_head() {
    if (!input_.empty()) {
      if (!head_started_) {
        head_started_ = true;
        head_deadline_ = Clock::now() + server_.options.head_timeout;
      }
      if (!set_head(input_.capacity())) return close();
    }
    switch (head_parser_.parse(input_)) {
      case ParseState::kComplete:
        return on_head();
      case ParseState::kFailed:
        return refuse_malformed(head_parser_.failure());
      case ParseState::kIncomplete:
        break;
    }
    // Bytes came, and more are needed: the connection has made progress. (Told only now, so
    // that a request whose head came whole goes from silent to its work at once.)
    if (!input_.empty() && !note_progress(0)) return close();
    const size_t most = server_.options.request_limits.head_bytes;
    // A new request's first bytes have often come with the connection, or with the last
    // answer: taken at once, so that a client that has spoken never waits as a silent one.
    if (input_.empty() && !head_started_)
      return take_bytes(wait_deadline_, most, &Connection::parse_head);
    read_more(input_.empty() ? wait_deadline_ : head_deadline_, most, &Connection::parse_head);
  }

  void on_head() {
    // The head moves into the request, and the parser lets go of it.
    RequestHead head = std::move(head_parser_.head());
    input_.erase(0, head_parser_.consumed());
    head_parser_.reset();
    free_if_empty(input_);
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
    // What the head holds now, until the request is answered.
    if (!set_head(held_bytes(request_))) return close();

    const HostPolicy& hosts = server_.options.hosts;
    if (!hosts.serves_any_host() && !is_host_check_exempt(request_.method, request_.path)) {
      // HTTP/1.0 clients may leave Host out; only a local one is served without it.
      const bool allowed =
          authority ? hosts.allows(*authority) : head.minor_version == 0 && peer_is_loopback_;
      if (!allowed) return refuse(misdirected_host(authority.value_or("")), has_body);
    }
    // A browser posting for a page of another site brings the operator's credentials along:
    // refused before they are checked and before any of the body is read.
    if (is_cross_site_checked(request_.method, request_.path) &&
        is_cross_site(request_.headers, authority, server_.options.origins)) {
      return refuse(cross_site_refused(), has_body);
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

    // The body's buffer, its share of a budget, grows as its bytes arrive. A body on a route
    // that Basic authentication leaves open is not proven work until its handler has it; one on
    // a guarded route is while it keeps the minimum rate.
    std::optional<uint64_t> total;
    if (head.framing == BodyFraming::kLength) total = head.content_length;
    body_most_ = total ? static_cast<size_t>(*total) : body_limit;
    open_body_ = is_auth_exempt_path(request_.path);
    standing_ = Standing::kBody;
    // What came with the head counts at once: a whole request is never behind the minimum rate.
    counted_ahead_ = std::min(body_most_, input_.size());
    if (server_.room.begin_body(seat_, total, !open_body_, counted_ahead_, Clock::now()) !=
        Room::Step::kGo) {
      return close();
    }
    if (total) {
      body_left_ = body_most_;
    } else {
      chunked_.emplace(server_.options.request_limits, body_limit);
    }
    body_deadline_ = Clock::now() + server_.options.body_timeout;
    reading_body_ = true;
    ++body_number_;
    start_rate_window();

    if (!head.expect_continue) return read_body();
    arm(Clock::now() + server_.options.write_timeout);
    asio::async_write(socket_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->disarm();
                        if (ec) return self->read_failed();
                        self->read_body();
                      });
  }

  void refuse_busy() {
    Response busy = text_response(503, kBodiesBusy);
    busy.headers.set("retry-after", "1");
    refuse(std::move(busy), /*unread_input=*/true);
  }

  // Makes the body's buffer, and its share, hold what it will once `input_` is taken in (the
  // decoded bytes of a chunked body are never more than its input).
  Room::Step reserve_for_input() {
    const size_t need = std::min(body_most_, request_.body.size() + input_.size());
    const size_t have = request_.body.capacity();
    if (need <= have) return Room::Step::kGo;
    const size_t want = std::min(body_most_, std::max({need, have + have / 4, kBodyMinStep}));
    Room::Step step = Room::Step::kGo;
    RoomNotices notices;
    const std::optional<size_t> share =
        server_.room.grow_body(seat_, want, need, input_.size(), Clock::now(), step, notices);
    tell(notices);
    if (share) reserve_exactly(request_.body, *share);
    return step;
  }

  void read_body() {
    switch (reserve_for_input()) {
      case Room::Step::kGo:
        break;
      case Room::Step::kGone:
        return close();
      case Room::Step::kCut:
        stop_rate_window();
        return refuse_busy();
    }
    size_t used = 0;
    if (chunked_) {
      const ParseState state = chunked_->feed(input_, request_.body, used);
      input_.erase(0, used);
      body_window_.add(used);
      if (state == ParseState::kComplete) return run();
      if (state == ParseState::kFailed) {
        stop_rate_window();
        return refuse_malformed(chunked_->failure());
      }
    } else {
      used = std::min(body_left_, input_.size());
      request_.body.append(input_, 0, used);
      input_.erase(0, used);
      body_left_ -= used;
      body_window_.add(used);
      if (body_left_ == 0) return run();
    }
    free_if_empty(input_);
    // Cut while these bytes were on their way.
    if (cut_ != Cut::kNone) return read_failed();
    const size_t counted = std::min(used, counted_ahead_);
    counted_ahead_ -= counted;
    if (used > counted && !note_progress(used - counted)) return close();
    read_more(body_deadline_, kReadChunk, &Connection::read_body);
  }

  // The minimum rate of a body, checked when each window ends; a body behind it has its read
  // cancelled.
  void start_rate_window() {
    body_window_.begin(chunked_ ? std::nullopt : std::optional<uint64_t>(body_left_));
    rate_timer_.expires_after(server_.options.min_body_window);
    rate_timer_.async_wait([weak = weak_from_this(), body = body_number_](beast::error_code ec) {
      const std::shared_ptr<Connection> self = weak.lock();
      if (ec || !self || !self->reading_body_ || self->body_number_ != body) return;
      if (self->body_window_.kept()) return self->start_rate_window();
      self->cut_ = Cut::kTooSlow;
      beast::error_code ignored;
      self->socket_.cancel(ignored);
    });
  }

  void stop_rate_window() {
    reading_body_ = false;
    rate_timer_.cancel();
  }

  void cut_slow_body() {
    stop_rate_window();
    refuse(text_response(408, kBodyTooSlow), /*unread_input=*/true);
  }

  // A request whose framing is broken: what follows it cannot be read.
  void refuse_malformed(const ParseFailure& failure) {
    refuse(text_response(failure.status, failure.reason), /*unread_input=*/true);
  }

  // Answers from the head, or cuts a body. With input left unread (a body, broken framing) the
  // connection is closed after the answer, having lingered. A refused connection holds no
  // proven work: it may be closed to make room.
  void refuse(Response response, bool unread_input) {
    if (unread_input) keep_alive_ = false;
    reading_body_ = false;
    std::string().swap(request_.body);
    server_.room.release_body(seat_);
    if (!stand(Standing::kLinger)) return close();
    write(std::move(response), /*linger=*/unread_input);
  }

  void run() {
    stop_rate_window();
    switch (server_.room.stand(seat_, Standing::kWorking, Clock::now())) {
      case Room::Step::kGo:
        break;
      case Room::Step::kGone:
        return close();
      case Room::Step::kCut:
        return refuse_busy();
    }
    standing_ = Standing::kWorking;
    free_if_empty(input_);
    if (dispatch_.runs_inline) {
      // Never blocks: answered on this I/O thread, whatever the worker pool is doing.
      std::optional<Response> response = answer();
      request_ = Request{};
      server_.room.release_body(seat_);
      if (!response) return close();
      return write(std::move(*response), unread_body_);
    }
    asio::post(server_.workers, [self = shared_from_this()] { self->run_handler(); });
  }

  // On a worker thread; the connection waits for it, so its members are not shared meanwhile.
  void run_handler() {
    std::optional<Response> response = answer();
    request_ = Request{};
    server_.room.release_body(seat_);
    asio::post(socket_.get_executor(),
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

  using WholeAnswer = bhttp::response<bhttp::string_body>;
  using WholeWriter = bhttp::response_serializer<bhttp::string_body>;

  // A whole answer: held in the answer budget until the socket has taken it (its head alone
  // for HEAD), written as the socket takes it within one write time-out.
  void write(Response response, bool linger) {
    // The request's head is answered: off the head budget.
    if (!set_head(0)) return close();
    if (response.body_stream) return write_stream(std::move(response), linger);
    auto message = std::make_shared<WholeAnswer>();
    message->version(version_);
    message->result(static_cast<unsigned>(response.status));
    const size_t held = held_bytes(response.headers) + response.body.capacity();
    for (auto& [name, value] : response.headers.fields()) message->insert(name, value);
    message->body() = std::move(response.body);
    message->keep_alive(keep_alive_);
    message->prepare_payload();  // Content-Length of the body, also for HEAD
    auto writer = std::make_shared<WholeWriter>(*message);
    writer->split(head_method_);  // HEAD: the header alone, without the body
    RoomNotices notices;
    server_.room.hold_answer(seat_, held, /*whole=*/true, Clock::now(), notices);
    tell(notices);
    write_some(message, writer, held, Clock::now() + server_.options.write_timeout, linger);
  }

  void write_some(std::shared_ptr<WholeAnswer> message, std::shared_ptr<WholeWriter> writer,
                  size_t held, Clock::time_point deadline, bool linger) {
    arm(deadline);
    bhttp::async_write_some(
        socket_, *writer,
        [self = shared_from_this(), message, writer, held, deadline, linger](beast::error_code ec,
                                                                             size_t n) {
          self->disarm();
          if (ec) return self->close();
          const bool done = self->head_method_ ? writer->is_header_done() : writer->is_done();
          self->server_.room.answer_sent(self->seat_, n, done ? 0 : held, Clock::now());
          if (!done) return self->write_some(message, writer, held, deadline, linger);
          self->on_write({}, message->keep_alive(), linger);
        });
  }

  // A streamed body: the header, then each piece as a chunk as soon as the worker pool has
  // produced it (one piece at a time: memory holds a piece, never the body), then the last
  // chunk. An HTTP/1.0 client gets the pieces as they are and the end of the connection. Each
  // write has the write time-out, and the client must take the answer at a minimum rate (see
  // SendMeter), so that a slow reader holds its place (and its piece) for a minute or two, not
  // hours.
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
    // What is handed to the socket then follows what the reader takes.
    const int low_water = kUnsentLowWater;
    ::setsockopt(socket_.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &low_water,
                 sizeof low_water);
    arm(Clock::now() + server_.options.write_timeout);
    bhttp::async_write_header(
        socket_, *serializer,
        [self = shared_from_this(), header, serializer, stream](beast::error_code ec, size_t) {
          self->disarm();
          if (ec) return self->close();
          if (self->head_method_) return self->on_write(ec, self->keep_alive_, stream->linger);
          ++self->answer_number_;
          self->start_send_meter();
          self->next_piece(stream);
        });
  }

  struct StreamState {
    StreamState(BodyStream source, bool is_chunked, bool lingers)
        : next(std::move(source)), chunked(is_chunked), linger(lingers) {}
    BodyStream next;
    bool chunked;
    bool linger;
    bool first = true;
    size_t piece_bytes = kPieceGuess;  // held for the next piece before it is made
  };

  // The next piece, framed as a chunk (with the last chunk after the last piece) for a chunked
  // answer, made on the worker pool once its room is held: as much as the last piece took. The
  // first piece is taken as a whole answer is; a later one is refused, and the reader cut off,
  // when its reader is further behind than every other holder and there is no room.
  void next_piece(std::shared_ptr<StreamState> stream) {
    RoomNotices notices;
    const bool held =
        server_.room.hold_answer(seat_, stream->piece_bytes, stream->first, Clock::now(), notices);
    tell(notices);
    if (!held) return close(/*reset=*/true);
    stream->first = false;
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
      asio::post(self->socket_.get_executor(),
                 [self, stream, piece, more] { self->send_piece(stream, piece, more); });
    });
  }

  // The piece is held in the answer budget until the socket has taken it; a reader further
  // behind than every other holder finds no room and is cut off.
  void send_piece(std::shared_ptr<StreamState> stream, std::shared_ptr<std::string> piece,
                  const std::expected<bool, std::string>& more) {
    if (!more) {
      util::log_line(std::string("answer cut short: ") + more.error().c_str());
      return close();
    }
    // What the piece holds, in place of what was held for it.
    stream->piece_bytes = piece->capacity();
    RoomNotices notices;
    const bool held =
        server_.room.hold_answer(seat_, stream->piece_bytes, /*whole=*/true, Clock::now(), notices);
    tell(notices);
    if (!held) return close(/*reset=*/true);
    send_bytes(stream, std::move(piece), 0, /*last=*/!*more);
  }

  // Writes piece[at...] as the socket takes it, counting what is handed over and how long
  // each write waited.
  void send_bytes(std::shared_ptr<StreamState> stream, std::shared_ptr<std::string> piece,
                  size_t at, bool last) {
    if (at == piece->size()) {
      if (!last) return next_piece(stream);
      stop_send_meter();
      return on_write({}, stream->chunked && keep_alive_, stream->linger);
    }
    const Clock::time_point began = Clock::now();
    write_began_ = began;
    arm(began + server_.options.write_timeout);
    socket_.async_write_some(
        asio::buffer(piece->data() + at, piece->size() - at),
        [self = shared_from_this(), stream, piece, at, last](beast::error_code ec, size_t n) {
          self->disarm();
          const Clock::time_point now = Clock::now();
          self->blocked_ += now - *self->write_began_;
          self->write_began_.reset();
          // Reset, not shut: a socket closed gracefully would keep the unsent bytes for a
          // reader that is not taking them, and send them on long after.
          if (ec) return self->close(/*reset=*/true);
          self->handed_ += n;
          const bool whole_piece = at + n == piece->size();
          self->server_.room.answer_sent(self->seat_, n, whole_piece ? 0 : piece->capacity(), now);
          self->send_bytes(stream, piece, at + n, last);
        });
  }

  Clock::duration blocked_now() const {
    return blocked_ + (write_began_ ? Clock::now() - *write_began_ : Clock::duration{});
  }

  void start_send_meter() {
    sending_ = true;
    send_meter_.start(handed_, blocked_now(), Clock::now());
    wait_send_window();
  }

  void wait_send_window() {
    rate_timer_.expires_after(server_.options.min_send_window);
    rate_timer_.async_wait(
        [weak = weak_from_this(), answer = answer_number_](beast::error_code ec) {
          const std::shared_ptr<Connection> self = weak.lock();
          if (ec || !self || !self->sending_ || self->answer_number_ != answer) return;
          if (!self->send_meter_.keeps_rate(self->handed_, self->blocked_now(), Clock::now())) {
            return self->close(/*reset=*/true);
          }
          self->wait_send_window();
        });
  }

  void stop_send_meter() {
    sending_ = false;
    rate_timer_.cancel();
  }

  void on_write(const beast::error_code& ec, bool keep_alive, bool linger) {
    server_.room.end_answer(seat_);
    if (ec) return close();
    if (keep_alive) return next_request();
    beast::error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_send, ignored);
    if (linger) {
      std::string().swap(input_);
      if (!stand(Standing::kLinger)) return close();
      linger_deadline_ = Clock::now() + kLingerTimeout;
      return drain();
    }
    close();
  }

  // Reads and drops what the client still sends, until it closes, the time-out or a byte cap.
  void drain() {
    arm(linger_deadline_);
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      self->disarm();
      if (ec) return self->close();
      const std::span<char> buffer = read_buffer();
      while (true) {
        beast::error_code read_ec;
        const size_t n =
            self->socket_.read_some(asio::buffer(buffer.data(), buffer.size()), read_ec);
        if (would_block(read_ec)) return self->drain();
        self->drained_ += n;
        if (read_ec || self->drained_ >= kLingerBytes) return self->close();
      }
    });
  }

  // `reset`: closes with a reset, dropping what the socket still holds for the client, so a
  // reader that was cut off learns it now, not once it has read what was queued for it.
  void close(bool reset = false) {
    disarm();
    deadline_.cancel();
    stop_rate_window();
    sending_ = false;
    server_.room.leave(seat_);
    beast::error_code ignored;
    if (reset) {
      socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    } else {
      socket_.shutdown(tcp::socket::shutdown_both, ignored);
    }
    socket_.close(ignored);
  }

  tcp::socket socket_;
  HttpServer::Impl& server_;
  asio::steady_timer deadline_;
  uint64_t io_number_ = 0;  // the operation the deadline is for; tells a stale deadline apart
  asio::steady_timer rate_timer_;
  RoomSeat seat_;
  Standing standing_ = Standing::kWorking;  // as last told to the room, on the strand
  bool read_nothing_yet_ = true;            // until its first read of the socket
  std::string peer_;
  bool peer_is_loopback_ = false;

  std::string input_;  // bytes received and not yet used
  RequestHeadParser head_parser_;
  Clock::time_point wait_deadline_;  // for the first byte of the next request
  bool head_started_ = false;
  Clock::time_point head_deadline_;

  Request request_;
  Router::Dispatch dispatch_;
  bool open_body_ = false;    // on a route Basic authentication leaves open
  size_t body_left_ = 0;      // bytes of a Content-Length body still to come
  size_t counted_ahead_ = 0;  // bytes of the body the room counted when it began, not yet taken
  size_t body_most_ = 0;      // the declared length, or the body limit for a chunked body
  std::optional<ChunkedBodyDecoder> chunked_;
  Clock::time_point body_deadline_;
  bool reading_body_ = false;
  Cut cut_ = Cut::kNone;      // why the read was cancelled
  uint64_t body_number_ = 0;  // bodies read on this connection; tells a stale timer apart
  BodyWindow body_window_;

  unsigned version_ = 11;
  bool head_method_ = false;
  bool keep_alive_ = false;
  bool unread_body_ = false;  // the answer goes out with the body unread: close after it
  Clock::time_point linger_deadline_;
  size_t drained_ = 0;

  // A streamed answer being sent.
  bool sending_ = false;
  uint64_t answer_number_ = 0;  // streamed answers on this connection; tells a stale timer apart
  uint64_t handed_ = 0;         // handed to the socket, over the connection's life
  Clock::duration blocked_{};   // time writes of streamed pieces waited, over its life
  std::optional<Clock::time_point> write_began_;  // of the write under way
  SendMeter send_meter_;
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
  // An IPv6 host is bracketed, so that the port cannot be read as part of the address.
  const bool bare_v6 = host.find(':') != std::string_view::npos && !host.starts_with('[');
  const std::string address_text =
      (bare_v6 ? "[" + std::string(host) + "]" : std::string(host)) + ":" + std::string(port);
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

HttpServerStats HttpServer::stats() const { return impl_->room.stats(); }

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
