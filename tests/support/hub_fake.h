#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A model hub on a loopback port for the model download and start-up tests: answers each GET
// from a route table, records every request, and can cut a body short, stall in the middle of
// one or serve it slowly.
namespace quor::test_support {

struct HubAnswer {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Body bytes sent before the connection is closed (-1: all). Content-Length is the full size.
  long cut_after = -1;
  // Body bytes sent before the server stops sending without closing (-1: never).
  long stall_after = -1;
  // Pieces the body is sent in, with this pause between them.
  int pieces = 1;
  std::chrono::milliseconds pause{0};
};

struct HubRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
};

class HubFake {
 public:
  using Route = std::function<HubAnswer(const std::string& path)>;

  explicit HubFake(Route route);
  ~HubFake();
  HubFake(const HubFake&) = delete;
  HubFake& operator=(const HubFake&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base() const;
  std::vector<HubRequest> requests() const;

 private:
  void serve();
  void answer(int fd);

  Route route_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<HubRequest> requests_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace quor::test_support
