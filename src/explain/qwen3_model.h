#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "explain/gguf_reader.h"
#include "explain/thread_pool.h"

namespace quor::explain {

struct Qwen3Config {
  uint32_t n_head = 0;
  uint32_t n_head_kv = 0;
  uint32_t head_dim = 0;  // attention.key_length
  uint32_t n_layer = 0;
  uint32_t n_embd = 0;
  uint32_t context = 0;
  float eps = 0;
  float rope_base = 0;
  bool rope_f32 = false;  // general.dtype 0: rotary tables in f32, else rounded to f16
  uint32_t n_ff = 0;      // from the tensors
  uint32_t n_vocab = 0;   // rows of the token embedding
};

// A matrix of the file, never copied: rows of `cols` values of a supported type.
struct WeightMatrix {
  uint32_t type = 0;
  const uint8_t* data = nullptr;
  size_t cols = 0;
  size_t rows = 0;
  size_t row_bytes = 0;
};

// The Qwen3 decoder run on the CPU from a mapped GGUF file: per-head RMS norm of queries and
// keys, rotary positions in the half-split form, grouped-query attention, a SwiGLU feed-forward
// block, and the output projection (the token embedding itself when the file has none).
// Not thread-safe: one forward pass at a time (its own pool does the parallel work).
class Qwen3Model {
 public:
  // Reads the metadata and tensors, checking every shape against the metadata. Errors: the
  // reader's texts ("cannot find {} in metadata", a wrong type) or a shape or type refusal
  // naming the tensor.
  static std::expected<std::unique_ptr<Qwen3Model>, std::string> load(
      std::shared_ptr<const GgufFile> file, size_t threads);

  const Qwen3Config& config() const { return config_; }
  bool tied_output() const { return output_.data == token_embd_.data; }

  // Empties the key-value cache and sizes it for `positions` positions.
  std::expected<void, std::string> reset(size_t positions);
  size_t cached() const { return cached_; }

  // Runs `tokens` at the next positions of the cache and gives the logits of the last one
  // (valid until the next call).
  std::expected<std::span<const float>, std::string> forward(std::span<const uint32_t> tokens);

 private:
  struct Block {
    std::vector<float> attn_norm, q_norm, k_norm, ffn_norm;
    WeightMatrix q, k, v, o, gate, up, down;
  };
  struct MatmulJob {
    const WeightMatrix* w;
    float* out;  // tokens x w->rows
  };

  Qwen3Model() = default;
  std::expected<void, std::string> matmul(std::span<const MatmulJob> jobs, const float* x,
                                          size_t tokens);
  std::expected<void, std::string> attention(size_t layer, size_t tokens, size_t start);
  void rope(float* head, size_t position) const;
  float* keys(size_t layer) const;
  float* values(size_t layer) const;

  std::shared_ptr<const GgufFile> file_;
  Qwen3Config config_;
  WeightMatrix token_embd_, output_;
  std::vector<float> output_norm_;
  std::vector<Block> blocks_;
  std::unique_ptr<ThreadPool> pool_;

  // Key-value cache: per layer, n_head_kv x positions x head_dim values for the keys, then
  // as many for the values. Kept between jobs while large enough; only positions below
  // cached_ are ever read, so it is never cleared.
  std::unique_ptr<float[]> kv_;
  size_t kv_positions_ = 0;                 // allocated
  std::vector<float> rope_cos_, rope_sin_;  // positions x head_dim / 2
  size_t capacity_ = 0;                     // positions of the current job
  size_t cached_ = 0;

  // Scratch, sized per call.
  std::vector<float> x_, xn_, q_, k_, v_, att_, gate_, up_, logits_;
  std::vector<uint8_t> quantized_;
};

}  // namespace quor::explain
