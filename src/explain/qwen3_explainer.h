#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "explain/explanation_job.h"
#include "explain/model_loader.h"
#include "explain/qwen3_model.h"
#include "explain/tokenizer.h"

namespace quor::explain {

inline constexpr uint32_t kDefaultEndOfTurn = 151645;
inline constexpr uint64_t kSampleSeed = 42;
inline constexpr float kSampleTemperature = 0.2f;
inline constexpr size_t kMaxFurtherTokens = 64;  // after the first sampled token

// The system turn and the empty think block around each user message.
inline constexpr std::string_view kFrameBefore =
    "<|im_start|>system\nYou explain code and UI changes to a reviewer in ONE short sentence. "
    "Plain English. No preamble.<|im_end|>\n<|im_start|>user\n";
inline constexpr std::string_view kFrameAfter =
    "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";

// The local explanation model: one lock around the model, its cache and the tokenizer; every
// job starts from an empty cache and a sampler seeded alike, so a job always gets the same text.
class Qwen3Explainer : public ExplainModel {
 public:
  Qwen3Explainer(std::unique_ptr<Qwen3Model> model, Tokenizer tokenizer, uint32_t end_of_turn,
                 PromptBuilder prompt);

  // The decoded answer, or nothing after printing "explanation failed for {}: {}".
  std::optional<std::string> explain(const ExplanationJob& job) override;

  // The answer's ids for a user message: the first sampled token always, then at most 64
  // more, never the end-of-turn token after the first.
  std::expected<std::vector<uint32_t>, std::string> answer_ids(std::string_view user_message);
  // The ids of the framed message; marker text inside the message is read as plain text.
  std::vector<uint32_t> prompt_ids(std::string_view user_message) const;

  uint32_t end_of_turn() const { return end_of_turn_; }
  const Tokenizer& tokenizer() const { return tokenizer_; }

 private:
  std::mutex mutex_;
  std::unique_ptr<Qwen3Model> model_;
  Tokenizer tokenizer_;
  uint32_t end_of_turn_;
  PromptBuilder prompt_;
};

}  // namespace quor::explain
