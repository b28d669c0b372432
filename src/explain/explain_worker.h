#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "explain/explanation_job.h"
#include "explain/explanation_queue.h"
#include "explain/model_loader.h"
#include "store/error.h"

namespace quor::explain {

// Writes meta row `key` with `text` in the gateway's database and gives the store's answer.
// The gateway's writes on the runtime's own connection, under the runtime lock: the worker has
// no connection (and so no checkpointer) of its own.
using ExplanationWriter =
    std::function<store::Result<void>(const std::string& key, const std::string& text)>;

// A job that waited longer than this between its building and its dequeue is not explained.
inline constexpr std::chrono::seconds kMaxJobAge{45};

// What the worker takes from its surroundings; tests replace both.
struct WorkerHooks {
  // The monotonic clock that jobs are aged by; std::chrono::steady_clock::now when empty.
  std::function<std::chrono::steady_clock::time_point()> now;
  // Where a failure line goes (without its line feed); standard error when empty.
  std::function<void(const std::string& line)> report;
};

// The worker's loop: without a writer or a model it ends at once, silently, dropping the
// receiver so that later offers are refused; otherwise it takes jobs one at a time until the
// queue is empty and its sender gone. A job that waited more than kMaxJobAge is dropped;
// otherwise the model's answer is cleaned and redacted and, when not empty, written under the
// attempt's explanation key (store::meta::kExplanation). A failed write is ignored. An exception of
// one job is reported as "explanation failed for {id}: {text}" and the next job follows; the text
// never quotes the job's payload, texts or answer. Never throws.
void run_explain_worker(ExplanationWriter write, ExplanationReceiver receiver,
                        std::shared_ptr<ExplainModel> model, WorkerHooks hooks = {});

// A started worker: the sending side, for the Runtime's outlet, and the thread, for its owner.
// The owner ends the worker by dropping the sender and joining the thread; jobs still queued
// are explained first.
struct ExplainWorker {
  ExplanationSender sender;
  std::thread thread;
};

// Creates the queue with `capacity` places and runs run_explain_worker on a thread named
// "zolt-explain". Nothing when the system refuses the thread (the queue is dropped then).
std::optional<ExplainWorker> start_explain_worker(ExplanationWriter write,
                                                  std::shared_ptr<ExplainModel> model,
                                                  size_t capacity, WorkerHooks hooks = {});

// The error text of a failed job as the failure line shows it: cut to a few hundred
// characters, card numbers and tokens redacted, and replaced by a fixed text when it shares a
// run of bytes with the payload, the job's texts or the model's answer.
std::string printable_failure(std::string_view what, const ExplanationJob& job,
                              const std::optional<std::string>& answer);

}  // namespace quor::explain
