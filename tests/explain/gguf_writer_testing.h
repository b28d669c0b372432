#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "explain/gguf_reader.h"

// Builds GGUF files for tests and the benchmark: any metadata, any tensors, and Qwen3 models
// of any shape with random or scripted weights, with the tokenizer metadata a reference
// runtime needs to load them.
namespace quor::explain::testing {

class GgufWriter {
 public:
  void add_u8(std::string key, uint8_t v);
  void add_i8(std::string key, int8_t v);
  void add_u16(std::string key, uint16_t v);
  void add_i16(std::string key, int16_t v);
  void add_u32(std::string key, uint32_t v);
  void add_i32(std::string key, int32_t v);
  void add_f32(std::string key, float v);
  void add_bool(std::string key, bool v);
  void add_string(std::string key, std::string_view v);
  void add_u64(std::string key, uint64_t v);
  void add_i64(std::string key, int64_t v);
  void add_f64(std::string key, double v);
  void add_string_array(std::string key, const std::vector<std::string>& values);
  void add_i32_array(std::string key, const std::vector<int32_t>& values);
  void add_f32_array(std::string key, const std::vector<float>& values);
  // A raw entry: type number and value bytes as they stand in the file.
  void add_raw(std::string key, uint32_t type, std::string value_bytes);
  void remove(std::string_view key);

  // dims[0] is the row length; `data` must hold the tensor's exact byte size.
  void add_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type, std::string data);
  void remove_tensor(std::string_view name);

  void set_alignment(uint32_t alignment) { alignment_ = alignment; }

  std::string bytes() const;
  void write(const std::string& path) const;

 private:
  struct Tensor {
    std::string name;
    std::vector<uint64_t> dims;
    uint32_t type;
    std::string data;
  };
  std::vector<std::pair<std::string, std::string>> metadata_;  // key, type + value bytes
  std::vector<Tensor> tensors_;
  uint32_t alignment_ = 32;
};

struct ModelShape {
  uint32_t n_embd = 64;
  uint32_t n_layer = 2;
  uint32_t n_head = 4;
  uint32_t n_head_kv = 2;
  uint32_t head_dim = 32;
  uint32_t n_ff = 128;
  uint32_t n_vocab = 512;
  uint32_t context = 4096;
  float eps = 1e-6f;
  float rope_base = 1000000.0f;

  static ModelShape qwen3_0_6b();
};

// How the matrices of a model are stored.
enum class WeightMix {
  kF32,
  kF16,
  kQ8_0,
  kQ4_K,    // every matrix Q4_K
  kQ6_K,    // every matrix Q6_K
  kQ4_K_M,  // Q6_K embedding; Q6_K attn_v and ffn_down on some layers; Q4_K elsewhere
};

struct ModelOptions {
  ModelShape shape;
  WeightMix mix = WeightMix::kQ4_K_M;
  uint64_t seed = 1;
  bool tied = true;                 // no output.weight
  int dtype = -1;                   // general.dtype when >= 0
  float weight_scale = 1.0f;        // scales every random matrix
  float block_output_scale = 1.0f;  // further scales attn_output and ffn_down
  float logit_scale = 3.0f;         // spread of the logits (embedding and output rows)
  // Untied only: output row u is three times the embedding row of u - 1 plus noise (F32), so that
  // each token's successor leads the logits by a wide margin.
  bool successor_output = false;
};

// Small seeded generator for test data.
class TestRng {
 public:
  explicit TestRng(uint64_t seed) : state_(seed * 0x9e3779b97f4a7c15ull + 1) {}
  uint64_t next();
  float uniform();  // [0, 1)
  float normal();

 private:
  uint64_t state_;
};

std::string encode_f32(const std::vector<float>& values);
std::string encode_f16(const std::vector<float>& values);
std::string quantize_q8_0(const std::vector<float>& values);
// Random blocks of a tensor type whose values spread about `sigma` around zero: random codes
// and scales straight into the blocks, so that big models are made in moments.
std::string random_tensor(uint32_t type, uint64_t elements, float sigma, TestRng& rng);

// Random N(0, 1/sqrt(cols)) weights, norms near 1.
GgufWriter random_model(const ModelOptions& options);

// A model that answers `answer` to any prompt, then `end_of_turn`. Its blocks add nothing, so the
// logits follow the last token alone: each id's embedding is one-hot (slot i + 1 for answer[i],
// slot 0 for every other id), and the output row of answer[i] points at the slot of the id
// before it (answer[0]: slot 0; end_of_turn: the last answer id's). The answer's ids must be
// distinct, below n_vocab, and fewer than n_embd.
GgufWriter answering_model(const ModelShape& shape, const std::vector<uint32_t>& answer,
                           uint32_t end_of_turn);

// Token metadata a reference runtime accepts: byte tokens for the first 256 ids, named ones
// after, "<|im_end|>" at end_of_turn when it is below n_vocab.
void add_tokenizer_metadata(GgufWriter& writer, uint32_t n_vocab, uint32_t end_of_turn);

// A tokenizer.json with byte-level tokens for the first 256 ids, no merges, and the chat
// markers as added tokens (ids given); `with_im_end` false leaves "<|im_end|>" out. `words`
// adds vocabulary entries (text in the byte-level alphabet, "Ġ" for a space, and id) that no
// merge makes, so encoding never gives them and only a model's answer can.
std::string tiny_tokenizer_json(uint32_t im_start, uint32_t im_end, bool with_im_end = true,
                                const std::vector<std::pair<std::string, uint32_t>>& words = {});

}  // namespace quor::explain::testing
