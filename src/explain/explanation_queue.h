#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "explain/explanation_job.h"

namespace quor::explain {

namespace detail {
struct QueueState {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<ExplanationJob> jobs;
  size_t capacity = 0;
  bool sender_alive = true;
  bool receiver_alive = true;
};
}  // namespace detail

// The sending side of the bounded first-in first-out queue of explanation jobs. Move-only; the
// queue closes for the receiver once the sender is gone.
class ExplanationSender {
 public:
  explicit ExplanationSender(std::shared_ptr<detail::QueueState> state)
      : state_(std::move(state)) {}
  ExplanationSender(ExplanationSender&&) noexcept = default;
  ExplanationSender& operator=(ExplanationSender&& other) noexcept;
  ExplanationSender(const ExplanationSender&) = delete;
  ExplanationSender& operator=(const ExplanationSender&) = delete;
  ~ExplanationSender() { close(); }

  // Offers the job without waiting: false (job dropped) when the queue is full or closed.
  bool try_send(ExplanationJob job);
  // Whether the receiving side still exists, so that an offer can still be explained.
  bool connected() const;

 private:
  void close();
  std::shared_ptr<detail::QueueState> state_;
};

// The receiving side, owned by the worker thread alone.
class ExplanationReceiver {
 public:
  explicit ExplanationReceiver(std::shared_ptr<detail::QueueState> state)
      : state_(std::move(state)) {}
  ExplanationReceiver(ExplanationReceiver&&) noexcept = default;
  ExplanationReceiver(const ExplanationReceiver&) = delete;
  ExplanationReceiver& operator=(const ExplanationReceiver&) = delete;
  ~ExplanationReceiver();

  // Blocks for the next job; nothing once the queue is empty and the sender is gone.
  std::optional<ExplanationJob> recv();

 private:
  std::shared_ptr<detail::QueueState> state_;
};

inline constexpr size_t kExplanationQueueCapacity = 16;

std::pair<ExplanationSender, ExplanationReceiver> make_explanation_queue(size_t capacity);

}  // namespace quor::explain
