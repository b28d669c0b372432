#pragma once

// Agents posting decisions to a running gateway, and what its evidence export shows afterwards:
// for tests that put the real gateway under load and then check that nothing it answered was
// lost.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quor::test_support {

// Agents' tool calls of several sizes, a large write among them: writer `writer`'s `n`th.
std::string tool_call(int writer, int n);

// Writers posting decisions to POST /v1/write-attempts until stopped, collecting the attempt ids
// of the ones answered 200. Writer w's nth request body is `body(w, n)`; each writer waits
// `pause` after each answer, and gives a request up (counted as cut) when `patience` passes
// without a byte of its answer.
class Writers {
 public:
  using Body = std::function<std::string(int writer, int n)>;
  Writers(uint16_t port, int count, Body body = tool_call,
          std::chrono::milliseconds pause = std::chrono::milliseconds(0),
          std::chrono::seconds patience = std::chrono::seconds(5));
  ~Writers();
  Writers(const Writers&) = delete;
  Writers& operator=(const Writers&) = delete;
  void stop();
  std::set<std::string> answered();
  // Waits until at least `n` decisions have been answered, for at most `limit`; false when
  // fewer were.
  bool wait_answered(size_t n, std::chrono::seconds limit);
  // Requests refused, or cut without an answer.
  long failed() const { return failed_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<long> failed_{0};
  std::mutex mutex_;
  std::condition_variable more_answered_;
  std::set<std::string> answered_;
  std::vector<std::thread> threads_;
};

// What the evidence export shows: the decisions' attempt ids, and the first problem of the
// receipt chains (nothing when they verify) under the receipt secret `secret`.
struct Audit {
  bool read = false;
  std::set<std::string> decisions;
  size_t receipts = 0;
  std::optional<std::string> chain_problem;
};
Audit audit(uint16_t port, const std::string& secret);

// Every decision of `answered` is in the export and the chains verify (gtest expectations).
void expect_nothing_lost(uint16_t port, const std::set<std::string>& answered,
                         const std::string& secret);

}  // namespace quor::test_support
