/*
 * Turns settings into a ready explanation model, or into a null model with a logged reason.
 * load_explain_model checks the hub, fetches the weights and then the tokenizer into the cache
 * folder, and passes both paths to load_explain_model_files, which runs load_files and turns an
 * allocation failure into a reason. load_files checks the prompt builder, opens the GGUF file,
 * loads the model, loads the tokenizer and checks its ids against the embedding before building a
 * Qwen3Explainer; every failure goes through disabled.
 */
#include "explain/model_loader.h"

#include <algorithm>
#include <new>
#include <thread>

#include "explain/gguf_reader.h"
#include "explain/model_files.h"
#include "explain/qwen3_explainer.h"
#include "explain/qwen3_model.h"
#include "explain/text_join.h"
#include "explain/tokenizer.h"
#include "util/log.h"

namespace quor::explain {
namespace {

// Logs the reason and gives a null model, so every failing path returns the same shape of result.
LoadedModel disabled(std::string reason) {
  util::log_line("explanations disabled: " + std::string(reason.c_str()));
  return {nullptr, std::move(reason)};
}

size_t thread_count(size_t asked) {
  if (asked > 0) return asked;
  // With asked 0, hardware_concurrency may report 0, which std::max lifts to 1; 1 / 2 is 0 and the
  // clamp raises it to 1, while 16 processors give 8, cut to 4.
  const size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return std::clamp<size_t>(processors / 2, 1, 4);
}

LoadedModel load_files(const std::string& weights_path, const std::string& tokenizer_path,
                       const ExplainSettings& settings) {
  if (!settings.prompt) return disabled("no prompt builder was given");
  auto file = GgufFile::open(weights_path);
  if (!file) return disabled(file.error());
  auto model = Qwen3Model::load(*file, thread_count(settings.threads));
  if (!model) return disabled(model.error());
  auto tokenizer = Tokenizer::load_file(tokenizer_path);
  if (!tokenizer) return disabled(tokenizer.error());
  const uint32_t rows = (*model)->config().n_vocab;
  // Every tokenizer id must name an embedding row; a tokenizer larger than the model fails here,
  // with both numbers in the text.
  if (tokenizer->max_id() >= rows) {
    return disabled(join_text("the tokenizer's id ", tokenizer->max_id(),
                              " is outside the embedding's ", rows, " rows"));
  }
  // Falls back to kDefaultEndOfTurn when the tokenizer has no such token.
  const uint32_t end_of_turn = tokenizer->token_id("<|im_end|>").value_or(kDefaultEndOfTurn);
  return {std::make_shared<Qwen3Explainer>(std::move(*model), std::move(*tokenizer), end_of_turn,
                                           settings.prompt),
          ""};
}

}  // namespace

LoadedModel load_explain_model_files(const std::string& weights_path,
                                     const std::string& tokenizer_path,
                                     const ExplainSettings& settings) {
  // Sizes come from the files; whatever they make the loader take, a shortage only switches
  // explanations off, with a text an operator can read.
  try {
    return load_files(weights_path, tokenizer_path, settings);
  } catch (const std::bad_alloc&) {
    return disabled("out of memory while loading the model");
  }
}

LoadedModel load_explain_model(const ExplainSettings& settings) {
  auto hub = validate_hub(settings.hub);
  if (!hub) return disabled(hub.error());
  ModelFileRequest weights{settings.cache_dir, *hub,   settings.repo,
                           settings.file,      "GGUF", settings.download};
  auto weights_path = fetch_model_file(weights);
  if (!weights_path) return disabled("could not fetch model: " + weights_path.error());
  ModelFileRequest tokenizer{settings.cache_dir,          *hub, std::string(kTokenizerRepo),
                             std::string(kTokenizerFile), "",   settings.download};
  auto tokenizer_path = fetch_model_file(tokenizer);
  if (!tokenizer_path) return disabled("could not fetch tokenizer: " + tokenizer_path.error());
  return load_explain_model_files(*weights_path, *tokenizer_path, settings);
}

}  // namespace quor::explain
