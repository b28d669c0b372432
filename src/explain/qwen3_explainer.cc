/*
 * Answers a job by building the user message with the prompt builder, framing it in the system
 * turn and an empty think block, tokenizing it and sampling a short reply with a fixed seed and
 * temperature. answer_ids resets the model's cache per job, runs the whole prompt in one forward
 * pass, then feeds back one sampled token per pass until end-of-turn or the limit. explain holds
 * the mutex for the whole job and turns any error or exception into a logged line and an empty
 * result.
 */
#include "explain/qwen3_explainer.h"

#include <exception>
#include <new>

#include "explain/sampler.h"
#include "explain/text_join.h"
#include "util/log.h"

namespace quor::explain {

Qwen3Explainer::Qwen3Explainer(std::unique_ptr<Qwen3Model> model, Tokenizer tokenizer,
                               uint32_t end_of_turn, PromptBuilder prompt)
    : model_(std::move(model)),
      tokenizer_(std::move(tokenizer)),
      end_of_turn_(end_of_turn),
      prompt_(std::move(prompt)) {}

std::vector<uint32_t> Qwen3Explainer::prompt_ids(std::string_view user_message) const {
  std::string text;
  text.reserve(kFrameBefore.size() + user_message.size() + kFrameAfter.size());
  text.append(kFrameBefore).append(user_message).append(kFrameAfter);
  // The two offsets mark where the user message starts and ends inside the framed text.
  return tokenizer_.encode(text, kFrameBefore.size(), kFrameBefore.size() + user_message.size());
}

std::expected<std::vector<uint32_t>, std::string> Qwen3Explainer::answer_ids(
    std::string_view user_message) {
  const std::vector<uint32_t> prompt = prompt_ids(user_message);
  const size_t context = model_->config().context;
  // Keeps kMaxFurtherTokens + 1 positions beyond the prompt: a context of 4096 allows at most 4031
  // prompt tokens, and a context of 65 or less allows none.
  const size_t limit = context > kMaxFurtherTokens + 1 ? context - (kMaxFurtherTokens + 1) : 0;
  if (prompt.size() > limit) {
    return std::unexpected(join_text("the prompt of ", prompt.size(),
                                     " tokens leaves no room for an answer in the context of ",
                                     context));
  }
  // The cache holds this job alone: the prompt and every token fed back.
  if (auto reset = model_->reset(prompt.size() + kMaxFurtherTokens + 1); !reset) {
    return std::unexpected(reset.error());
  }
  Sampler sampler(kSampleSeed, kSampleTemperature);
  auto logits = model_->forward(prompt);
  if (!logits) return std::unexpected(logits.error());
  auto first = sampler.sample(*logits);
  if (!first) return std::unexpected(first.error());
  std::vector<uint32_t> answer{*first};
  for (size_t pass = 0; pass < kMaxFurtherTokens; ++pass) {
    const uint32_t last = answer.back();
    // An end-of-turn first token stays in the answer; later ones end the loop before being kept.
    if (last == end_of_turn_) break;
    auto next_logits = model_->forward(std::span<const uint32_t>(&last, 1));
    if (!next_logits) return std::unexpected(next_logits.error());
    auto next = sampler.sample(*next_logits);
    if (!next) return std::unexpected(next.error());
    if (*next == end_of_turn_) break;
    answer.push_back(*next);
  }
  return answer;
}

std::optional<std::string> Qwen3Explainer::explain(const ExplanationJob& job) {
  // The model has one cache and shared scratch buffers, so jobs run one at a time.
  std::lock_guard lock(mutex_);
  std::string failure;
  try {
    const std::string message = prompt_(job);
    auto ids = answer_ids(message);
    if (ids) return tokenizer_.decode(*ids);
    failure = ids.error();
  } catch (const std::bad_alloc&) {
    failure = "out of memory";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  util::log_line(std::string("explanation failed for ") + job.attempt_id.c_str() + ": " +
                 failure.c_str());
  return std::nullopt;
}

}  // namespace quor::explain
