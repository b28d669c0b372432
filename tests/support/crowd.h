#pragma once

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

// Hostile clients for the server's tests, each group run by a thread of its own until destroyed:
// connections that hold what they can and are reopened as soon as the server closes them.
namespace quor::test_support {

// Raises this process's descriptor limit (a gateway started after it inherits it) to at least
// `want`; false when the hard limit does not allow it.
bool raise_descriptor_limit(rlim_t want);

// A loopback connection to `port`, blocking or not (then possibly still connecting); -1 when
// it cannot be made.
int open_socket(uint16_t port, bool blocking);

// `count` connections to the server, each of which sends `opening` once connected and then
// `per_tick` bytes of `trickle` every `tick` (round and round; nothing when empty), and is
// reopened as soon as the server closes it. With `hold`, a member keeps its connection (and its
// trickle) after the server has ended its side, until the server closes it altogether.
class Crowd {
 public:
  Crowd(uint16_t port, size_t count, std::string opening, std::string trickle = {},
        size_t per_tick = 1, bool hold = false,
        std::chrono::milliseconds tick = std::chrono::seconds(1));
  ~Crowd();
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  size_t opened() const { return opened_.load(); }
  size_t closed_by_server() const { return closed_.load(); }

  // Waits until every member has been opened and the server has closed at least `closes`.
  bool wait_for(size_t closes, std::chrono::seconds deadline) const;

 private:
  void run();

  const uint16_t port_;
  const size_t count_;
  const std::string opening_;
  const std::string trickle_;
  const size_t per_tick_;
  const bool hold_;
  const std::chrono::milliseconds tick_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

// New connections at about `per_second`, and never many more in a moment (held back, it catches
// up a few intervals at most), each of which sends nothing and is kept until the server closes
// it.
class Opener {
 public:
  Opener(uint16_t port, size_t per_second);
  ~Opener();
  Opener(const Opener&) = delete;
  Opener& operator=(const Opener&) = delete;

  size_t opened() const { return opened_.load(); }
  size_t closed_by_server() const { return closed_.load(); }

 private:
  void run();

  const uint16_t port_;
  const size_t per_second_;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> opened_{0};
  std::atomic<size_t> closed_{0};
  std::thread thread_;
};

}  // namespace quor::test_support
