#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "explain/explanation_job.h"
#include "explain/http_stream.h"
#include "explain/model_files.h"

namespace quor::explain {

// The generator of explanations: one raw answer for a job, or nothing.
class ExplainModel {
 public:
  virtual ~ExplainModel() = default;
  virtual std::optional<std::string> explain(const ExplanationJob& job) = 0;
};

// Builds the user message of a job.
using PromptBuilder = std::function<std::string(const ExplanationJob&)>;

inline constexpr std::string_view kDefaultModelRepo = "unsloth/Qwen3-0.6B-GGUF";
inline constexpr std::string_view kDefaultModelFile = "Qwen3-0.6B-Q4_K_M.gguf";
inline constexpr std::string_view kTokenizerRepo = "Qwen/Qwen3-0.6B";
inline constexpr std::string_view kTokenizerFile = "tokenizer.json";

// Everything the loader needs, read from the environment by the caller: QUOR_EXPLAIN_REPO and
// QUOR_EXPLAIN_FILE with their defaults, the cache folder (resolve_cache_dir) and the hub
// (QUOR_EXPLAIN_HUB, default kDefaultHub, checked here).
struct ExplainSettings {
  std::string repo = std::string(kDefaultModelRepo);
  std::string file = std::string(kDefaultModelFile);
  std::string cache_dir;
  std::string hub = std::string(kDefaultHub);
  size_t threads = 0;  // arithmetic threads; 0: half the processors, 1 to 4
  StreamPolicy download;
  PromptBuilder prompt;  // the user message of a job
};

struct LoadedModel {
  std::shared_ptr<ExplainModel> model;  // null when explanations are off
  std::string disabled_reason;          // why, when they are
};

// Fetches the weights, then the tokenizer, reads the model and gives it; or prints
// "explanations disabled: {reason}" on standard error and gives the reason.
LoadedModel load_explain_model(const ExplainSettings& settings);

// Loads from files already on disk (no download): the same checks and failure texts.
LoadedModel load_explain_model_files(const std::string& weights_path,
                                     const std::string& tokenizer_path,
                                     const ExplainSettings& settings);


}  // namespace quor::explain
