/*
 * Implements a bounded queue with one sender and one receiver over a single shared QueueState.
 * Every access to jobs and to the two alive flags holds the mutex. The receiver waits on ready
 * until a job arrives or the sender closes.
 */
#include "explain/explanation_queue.h"

namespace quor::explain {

ExplanationSender& ExplanationSender::operator=(ExplanationSender&& other) noexcept {
  if (this != &other) {
    // Closing the old state first tells that queue's receiver that no more jobs will come, before
    // this sender takes over the other queue.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

bool ExplanationSender::try_send(ExplanationJob job) {
  if (!state_) return false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->receiver_alive || state_->jobs.size() >= state_->capacity) return false;
    state_->jobs.push_back(std::move(job));
  }
  // The notification is sent after the lock is released, so the receiver it wakes does not then
  // block on the mutex.
  state_->ready.notify_one();
  return true;
}

bool ExplanationSender::connected() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->receiver_alive;
}

void ExplanationSender::close() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->sender_alive = false;
  }
  // notify_all wakes a receiver blocked in recv, so it sees sender_alive is false and drains
  // whatever remains.
  state_->ready.notify_all();
  state_.reset();
}

ExplanationReceiver::~ExplanationReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  state_->receiver_alive = false;
  // Clearing the deque frees the queued jobs at once. Later try_send and connected calls see
  // receiver_alive is false.
  state_->jobs.clear();
}

std::optional<ExplanationJob> ExplanationReceiver::recv() {
  std::unique_lock lock(state_->mutex);
  state_->ready.wait(lock, [&] { return !state_->jobs.empty() || !state_->sender_alive; });
  // Reaching here with no jobs means the sender is gone and the queue is drained, which ends the
  // worker's loop.
  if (state_->jobs.empty()) return std::nullopt;
  ExplanationJob job = std::move(state_->jobs.front());
  state_->jobs.pop_front();
  return job;
}

std::pair<ExplanationSender, ExplanationReceiver> make_explanation_queue(size_t capacity) {
  auto state = std::make_shared<detail::QueueState>();
  state->capacity = capacity;
  return {ExplanationSender(state), ExplanationReceiver(state)};
}

}  // namespace quor::explain
