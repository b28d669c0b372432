#include "support/crowd.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

namespace quor::test_support {

using Clock = std::chrono::steady_clock;

bool raise_descriptor_limit(rlim_t want) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= want) return true;
  if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < want) return false;
  limit.rlim_cur = want;
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

int open_socket(uint16_t port, bool blocking) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
      errno != EINPROGRESS) {
    ::close(fd);
    return -1;
  }
  return fd;
}

namespace {

enum class Ended { kNo, kItsSide, kAltogether };

// What a poll says of a connection: the server ended its side (the end of the stream) or the
// connection altogether (a reset, or a hang-up of both sides). Bytes it sent (an answer) are
// read and dropped.
Ended ended_by_server(int fd, short revents) {
  if ((revents & (POLLHUP | POLLERR)) != 0) return Ended::kAltogether;
  if ((revents & POLLIN) == 0) return Ended::kNo;
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n == 0) return Ended::kItsSide;
  return n < 0 && errno != EAGAIN && errno != EINTR ? Ended::kAltogether : Ended::kNo;
}

}  // namespace

Crowd::Crowd(uint16_t port, size_t count, std::string opening, std::string trickle, size_t per_tick,
             bool hold, std::chrono::milliseconds tick)
    : port_(port),
      count_(count),
      opening_(std::move(opening)),
      trickle_(std::move(trickle)),
      per_tick_(per_tick),
      hold_(hold),
      tick_(tick) {
  thread_ = std::thread([this] { run(); });
}

Crowd::~Crowd() {
  stop_ = true;
  thread_.join();
}

bool Crowd::wait_for(size_t closes, std::chrono::seconds deadline) const {
  const auto until = Clock::now() + deadline;
  while (opened() < count_ || closed_by_server() < closes) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void Crowd::run() {
  struct Member {
    int fd = -1;
    size_t opening_sent = 0;
    size_t trickled = 0;
    bool ended = false;  // the server ended its side; held
  };
  const auto open = [this](Member& member) {
    member = Member{};
    member.fd = open_socket(port_, /*blocking=*/false);
    ++opened_;
  };
  const auto reopen = [this, &open](Member& member) {
    ::close(member.fd);
    ++closed_;
    open(member);
  };
  std::vector<Member> members(count_);
  std::vector<pollfd> polled(count_);
  // Opened a few at a time: a burst beyond the listen backlog would only wait for the kernel's
  // connection retries.
  size_t started = 0;
  auto next_tick = Clock::now() + tick_;
  while (!stop_) {
    for (const size_t end = std::min(count_, started + 32); started < end; ++started) {
      open(members[started]);
    }
    for (size_t i = 0; i < count_; ++i) {
      const Member& member = members[i];
      const bool to_open = member.opening_sent < opening_.size();
      const short events = member.ended ? 0 : static_cast<short>(POLLIN | (to_open ? POLLOUT : 0));
      polled[i] = {member.fd, events, 0};
    }
    ::poll(polled.data(), polled.size(), 50);
    for (size_t i = 0; i < started; ++i) {
      Member& member = members[i];
      if (member.fd < 0) {
        open(member);
        continue;
      }
      const Ended ended = ended_by_server(member.fd, polled[i].revents);
      if (ended == Ended::kAltogether || (ended == Ended::kItsSide && !hold_)) {
        reopen(member);
        continue;
      }
      if (ended == Ended::kItsSide) member.ended = true;
      if ((polled[i].revents & POLLOUT) != 0 && member.opening_sent < opening_.size()) {
        const ssize_t n = ::send(member.fd, opening_.data() + member.opening_sent,
                                 opening_.size() - member.opening_sent, MSG_NOSIGNAL);
        if (n > 0) member.opening_sent += static_cast<size_t>(n);
      }
    }
    if (!trickle_.empty() && Clock::now() >= next_tick) {
      // Behind (a loaded machine): no burst to catch up.
      next_tick = std::max(next_tick + tick_, Clock::now());
      for (Member& member : std::span(members).first(started)) {
        if (member.fd < 0 || member.opening_sent < opening_.size()) continue;
        std::string bytes;
        for (size_t k = 0; k < per_tick_; ++k) {
          bytes += trickle_[(member.trickled + k) % trickle_.size()];
        }
        const ssize_t n = ::send(member.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) member.trickled += static_cast<size_t>(n);
        // A held connection learns here that the server has closed it.
        if (n < 0 && errno != EAGAIN && errno != EINTR) reopen(member);
      }
    }
  }
  for (Member& member : members) {
    if (member.fd >= 0) ::close(member.fd);
  }
}

Opener::Opener(uint16_t port, size_t per_second) : port_(port), per_second_(per_second) {
  thread_ = std::thread([this] { run(); });
}

Opener::~Opener() {
  stop_ = true;
  thread_.join();
}

void Opener::run() {
  constexpr int kMostBehind = 4;  // intervals
  std::vector<pollfd> open;
  const auto interval = std::chrono::microseconds(1'000'000 / std::max<size_t>(per_second_, 1));
  auto next_open = Clock::now();
  while (!stop_) {
    // Behind (a loaded machine): a few intervals are caught up, no more. A burst would open, in a
    // moment, many times the connections the rate gives, and the server rightly spares newcomers
    // that have had no time to speak.
    next_open = std::max(next_open, Clock::now() - kMostBehind * interval);
    for (; next_open <= Clock::now(); next_open += interval) {
      const int fd = open_socket(port_, /*blocking=*/false);
      if (fd < 0) continue;
      open.push_back({fd, POLLIN, 0});
      ++opened_;
    }
    ::poll(open.data(), open.size(), 1);
    std::erase_if(open, [this](const pollfd& member) {
      if (ended_by_server(member.fd, member.revents) == Ended::kNo) return false;
      ::close(member.fd);
      ++closed_;
      return true;
    });
  }
  for (const pollfd& member : open) ::close(member.fd);
}

}  // namespace quor::test_support
