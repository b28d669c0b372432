#include "explain/explain_worker.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "explain/explain_prompt.h"
#include "explain/explanation_cleanup.h"
#include "store/meta_keys.h"
#include "util/log.h"

namespace quor::explain {
namespace {

// A failure text is shown only when no run of this many bytes of it appears in the job.
constexpr size_t kQuoteRun = 8;
constexpr size_t kFailureTextLimit = 200;
constexpr std::string_view kWithheld = "error text withheld (it quotes the attempt)";

void report_line(const WorkerHooks& hooks, const std::string& line) {
  if (hooks.report) {
    hooks.report(line);
    return;
  }
  util::log_line(line.c_str());
}

// Whether some run of kQuoteRun bytes of `text` (all of it, when shorter) occurs in a source.
bool quotes_any(std::string_view text, const std::vector<std::string_view>& sources) {
  if (text.empty()) return false;
  const size_t run = std::min(kQuoteRun, text.size());
  std::unordered_set<std::string_view> runs;
  for (size_t i = 0; i + run <= text.size(); ++i) runs.insert(text.substr(i, run));
  for (std::string_view source : sources) {
    for (size_t i = 0; i + run <= source.size(); ++i) {
      if (runs.contains(source.substr(i, run))) return true;
    }
  }
  return false;
}

// One job, from the model's answer to the stored text. Exceptions leave to the caller, with
// the answer kept in `answer` once there is one.
void explain_one(const ExplanationJob& job, ExplainModel& model, const ExplanationWriter& write,
                 std::optional<std::string>& answer) {
  answer = model.explain(job);
  if (!answer) return;
  const std::string text = redact_card_numbers(clean_explanation(*answer));
  if (text.empty()) return;
  // A failed write leaves the attempt unexplained.
  (void)write(store::meta::key(store::meta::kExplanation, job.attempt_id), text);
}

void report_failure(const WorkerHooks& hooks, const ExplanationJob& job,
                    const std::optional<std::string>& answer, std::string_view what) noexcept {
  try {
    report_line(hooks, "explanation failed for " + job.attempt_id + ": " +
                           printable_failure(what, job, answer));
  } catch (...) {
    // Nothing is left to report with (out of memory, say); the next job still follows.
  }
}

}  // namespace

std::string printable_failure(std::string_view what, const ExplanationJob& job,
                              const std::optional<std::string>& answer) {
  const std::string_view head = first_characters(what, kFailureTextLimit);
  std::vector<std::string_view> sources = {job.payload_text};
  for (const auto* text : {&job.old_text, &job.new_text, &job.command, &answer}) {
    if (*text) sources.emplace_back(**text);
  }
  if (job.ui) {
    if (job.ui->target) sources.emplace_back(*job.ui->target);
    if (job.ui->typed_text) sources.emplace_back(*job.ui->typed_text);
  }
  for (const std::string& path : job.paths) sources.emplace_back(path);
  if (quotes_any(head, sources)) return std::string(kWithheld);
  std::string shown = redact_card_numbers(head);
  if (head.size() < what.size()) shown += "\u2026";
  return shown;
}

void run_explain_worker(ExplanationWriter write, ExplanationReceiver receiver,
                        std::shared_ptr<ExplainModel> model, WorkerHooks hooks) {
  ExplanationReceiver queue = std::move(receiver);
  if (!write || !model) return;  // the receiver goes with this frame: later offers drop
  const auto now = [&hooks] { return hooks.now ? hooks.now() : std::chrono::steady_clock::now(); };

  for (;;) {
    std::optional<ExplanationJob> job;
    try {
      job = queue.recv();
    } catch (...) {
      return;  // the queue itself failed: nothing more can arrive
    }
    if (!job) return;  // the sender is gone and the queue is empty

    std::optional<std::string> answer;
    try {
      // Aged once, at dequeue: the time spent generating does not count.
      if (now() - job->created_at > kMaxJobAge) continue;
      explain_one(*job, *model, write, answer);
    } catch (const std::exception& e) {
      report_failure(hooks, *job, answer, e.what());
    } catch (...) {
      report_failure(hooks, *job, answer, "unknown exception");
    }
  }
}

std::optional<ExplainWorker> start_explain_worker(ExplanationWriter write,
                                                  std::shared_ptr<ExplainModel> model,
                                                  size_t capacity, WorkerHooks hooks) {
  auto [sender, receiver] = make_explanation_queue(capacity);
  try {
    std::thread thread([write = std::move(write), receiver = std::move(receiver),
                        model = std::move(model), hooks = std::move(hooks)]() mutable {
      pthread_setname_np(pthread_self(), "zolt-explain");
      run_explain_worker(std::move(write), std::move(receiver), std::move(model), std::move(hooks));
    });
    return ExplainWorker{std::move(sender), std::move(thread)};
  } catch (...) {
    return std::nullopt;  // the receiver went with the callable: the queue is closed
  }
}

}  // namespace quor::explain
