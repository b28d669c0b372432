/*
 * Builds GGUF files in memory for tests. GgufWriter stores each metadata entry as already-encoded
 * type-plus-value bytes and each tensor as raw data, and bytes() lays them out as header,
 * metadata, tensor descriptors, padding and aligned data. Free functions make tensor payloads
 * (plain floats, Q8_0 quantization, or random quantized blocks drawn from a seeded TestRng) and
 * whole models: random_model fills every tensor in a fixed order from one generator, and
 * answering_model overwrites some of them with scripted one-hot weights. The tokenizer metadata
 * and the tokenizer.json text share one byte-to-character mapping, so the 256 byte tokens get the
 * same ids in both.
 */
#include "explain/gguf_writer_testing.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "explain/quant_formats.h"

namespace quor::explain::testing {
namespace {

// Appends the value's object bytes as they stand in memory, sizeof(T) of them, in host byte order.
template <class T>
void put(std::string& out, T value) {
  out.append(reinterpret_cast<const char*>(&value), sizeof(T));
}

// GGUF string layout: a u64 byte count followed by the bytes, with no terminator.
void put_string(std::string& out, std::string_view text) {
  put<uint64_t>(out, text.size());
  out.append(text);
}

// Prefixes encoded value bytes with their u32 type code, which is the form every entry keeps in
// metadata_.
std::string typed(uint32_t type, std::string value) {
  std::string out;
  put<uint32_t>(out, type);
  return out + value;
}

template <class T>
std::string scalar(T value) {
  std::string out;
  put(out, value);
  return out;
}

}  // namespace

// Adds a fixed increment to state_ and mixes the sum, so one seed always yields the same sequence.
uint64_t TestRng::next() {
  // splitmix64
  uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Keeps the top 24 bits of a draw and scales them by 2^-24, so results run from 0 up to 1 - 2^-24
// and fit a float's 24-bit significand exactly.
float TestRng::uniform() { return static_cast<float>(next() >> 40) * (1.0f / 16777216.0f); }

float TestRng::normal() {
  // Sum of four uniforms, centred and scaled to unit variance: cheap and bounded.
  float sum = uniform() + uniform() + uniform() + uniform();
  // Four uniforms sum to mean 2 and variance 4/12; subtracting 2 and multiplying by sqrt(3) gives
  // mean 0, variance 1 and a range of about ±3.46.
  return (sum - 2.0f) * 1.7320508f;
}

// Each scalar adder passes its GGUF value-type code with the value's raw bytes; strings (8) and
// arrays (9) build extra structure into the value bytes below.
void GgufWriter::add_u8(std::string key, uint8_t v) { add_raw(std::move(key), 0, scalar(v)); }
void GgufWriter::add_i8(std::string key, int8_t v) { add_raw(std::move(key), 1, scalar(v)); }
void GgufWriter::add_u16(std::string key, uint16_t v) { add_raw(std::move(key), 2, scalar(v)); }
void GgufWriter::add_i16(std::string key, int16_t v) { add_raw(std::move(key), 3, scalar(v)); }
void GgufWriter::add_u32(std::string key, uint32_t v) { add_raw(std::move(key), 4, scalar(v)); }
void GgufWriter::add_i32(std::string key, int32_t v) { add_raw(std::move(key), 5, scalar(v)); }
void GgufWriter::add_f32(std::string key, float v) { add_raw(std::move(key), 6, scalar(v)); }
void GgufWriter::add_bool(std::string key, bool v) {
  // Booleans are stored as a single byte, 1 or 0.
  add_raw(std::move(key), 7, scalar<uint8_t>(v ? 1 : 0));
}
// The string's own length prefix goes inside the value bytes, after the type code that add_raw
// adds.
void GgufWriter::add_string(std::string key, std::string_view v) {
  std::string out;
  put_string(out, v);
  add_raw(std::move(key), 8, out);
}
void GgufWriter::add_u64(std::string key, uint64_t v) { add_raw(std::move(key), 10, scalar(v)); }
void GgufWriter::add_i64(std::string key, int64_t v) { add_raw(std::move(key), 11, scalar(v)); }
void GgufWriter::add_f64(std::string key, double v) { add_raw(std::move(key), 12, scalar(v)); }

// Array value layout: element type code (8 here), u64 element count, then each element; an empty
// vector yields only the type and a zero count.
void GgufWriter::add_string_array(std::string key, const std::vector<std::string>& values) {
  std::string out;
  put<uint32_t>(out, 8);
  put<uint64_t>(out, values.size());
  for (const auto& v : values) put_string(out, v);
  add_raw(std::move(key), 9, out);
}

void GgufWriter::add_i32_array(std::string key, const std::vector<int32_t>& values) {
  std::string out;
  put<uint32_t>(out, 5);
  put<uint64_t>(out, values.size());
  for (int32_t v : values) put(out, v);
  add_raw(std::move(key), 9, out);
}

void GgufWriter::add_f32_array(std::string key, const std::vector<float>& values) {
  std::string out;
  put<uint32_t>(out, 6);
  put<uint64_t>(out, values.size());
  for (float v : values) put(out, v);
  add_raw(std::move(key), 9, out);
}

// Removing first keeps keys unique, so re-adding a key replaces its value but moves it to the end
// of the write order.
void GgufWriter::add_raw(std::string key, uint32_t type, std::string value_bytes) {
  remove(key);
  metadata_.emplace_back(std::move(key), typed(type, std::move(value_bytes)));
}

void GgufWriter::remove(std::string_view key) {
  // Erases every entry with this key; a missing key changes nothing.
  std::erase_if(metadata_, [&](const auto& entry) { return entry.first == key; });
}

void GgufWriter::add_tensor(std::string name, std::vector<uint64_t> dims, uint32_t type,
                            std::string data) {
  // Same replace-and-append rule as metadata; since tensor order decides data offsets, a replaced
  // tensor's data moves to the end of the file.
  remove_tensor(name);
  tensors_.push_back({std::move(name), std::move(dims), type, std::move(data)});
}

void GgufWriter::remove_tensor(std::string_view name) {
  std::erase_if(tensors_, [&](const Tensor& t) { return t.name == name; });
}

// Header first: magic, format version 3, tensor count, metadata count.
std::string GgufWriter::bytes() const {
  std::string out;
  put<uint32_t>(out, 0x46554747);
  put<uint32_t>(out, 3);
  put<uint64_t>(out, tensors_.size());
  // general.alignment is written, as the first metadata entry and counted in the header, only when
  // the alignment differs from 32, the value GGUF readers assume without it.
  const bool custom_alignment = alignment_ != 32;
  put<uint64_t>(out, metadata_.size() + (custom_alignment ? 1 : 0));
  if (custom_alignment) {
    put_string(out, "general.alignment");
    put<uint32_t>(out, 4);
    put<uint32_t>(out, alignment_);
  }
  for (const auto& [key, value] : metadata_) {
    put_string(out, key);
    out += value;
  }
  // Offsets are relative to the start of the data section and each tensor's size is rounded up to
  // the alignment: with alignment 32, tensors of 100 and 64 bytes get offsets 0 and 128.
  uint64_t offset = 0;
  std::vector<uint64_t> offsets;
  for (const Tensor& t : tensors_) {
    put_string(out, t.name);
    put<uint32_t>(out, static_cast<uint32_t>(t.dims.size()));
    for (uint64_t d : t.dims) put<uint64_t>(out, d);
    put<uint32_t>(out, t.type);
    put<uint64_t>(out, offset);
    offsets.push_back(offset);
    offset += (t.data.size() + alignment_ - 1) / alignment_ * alignment_;
  }
  // Zero-pads the descriptors up to the alignment so the data section starts aligned.
  out.resize((out.size() + alignment_ - 1) / alignment_ * alignment_, '\0');
  const size_t data_start = out.size();
  for (size_t i = 0; i < tensors_.size(); ++i) {
    // Zero-fills the gap left by the previous tensor's rounding before appending; the last tensor
    // gets no trailing padding.
    out.resize(data_start + offsets[i], '\0');
    out += tensors_[i].data;
  }
  return out;
}

void GgufWriter::write(const std::string& path) const {
  // Truncates any existing file; the stream state is checked once after writing, so a failed open
  // and a short write both throw.
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  const std::string data = bytes();
  file.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!file) throw std::runtime_error("cannot write " + path);
}

// Larger preset; eps and rope_base keep the struct defaults.
ModelShape ModelShape::qwen3_0_6b() {
  ModelShape shape;
  shape.n_embd = 1024;
  shape.n_layer = 28;
  shape.n_head = 16;
  shape.n_head_kv = 8;
  shape.head_dim = 128;
  shape.n_ff = 3072;
  shape.n_vocab = 151936;
  shape.context = 40960;
  return shape;
}

// Copies the floats' bytes verbatim, four per value.
std::string encode_f32(const std::vector<float>& values) {
  return std::string(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

std::string encode_f16(const std::vector<float>& values) {
  std::string out;
  for (float v : values) put<uint16_t>(out, f32_to_f16(v));
  return out;
}

// Per block of kQ8 values, d = amax / 127 and codes are round(v / d), so they stay within ±127:
// amax 2.54 gives d 0.02, and -1.0 becomes -50. An all-zero block gets d 0 and zero codes, values
// past the last full block are dropped, and codes use the f32 d while the block stores d rounded
// to f16.
std::string quantize_q8_0(const std::vector<float>& values) {
  std::string out;
  for (size_t b = 0; b < values.size() / kQ8; ++b) {
    float amax = 0;
    for (size_t i = 0; i < kQ8; ++i) amax = std::fmax(amax, std::fabs(values[b * kQ8 + i]));
    BlockQ8_0 block{};
    const float d = amax / 127.0f;
    block.d = f32_to_f16(d);
    for (size_t i = 0; i < kQ8; ++i) {
      block.qs[i] = static_cast<int8_t>(d > 0 ? std::nearbyint(values[b * kQ8 + i] / d) : 0);
    }
    out.append(reinterpret_cast<const char*>(&block), sizeof block);
  }
  return out;
}

std::string random_tensor(uint32_t type, uint64_t elements, float sigma, TestRng& rng) {
  std::string out;
  // Fills n bytes from successive 64-bit draws, copying only the bytes still needed from the last
  // one.
  auto random_bytes = [&](uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; i += 8) {
      const uint64_t r = rng.next();
      std::memcpy(p + i, &r, std::min<size_t>(8, n - i));
    }
  };
  // Block types round the block count down, so an element count that is not a block multiple loses
  // its tail.
  switch (static_cast<TensorType>(type)) {
    case TensorType::kF32:
    case TensorType::kF16: {
      std::vector<float> values(elements);
      for (float& v : values) v = sigma * rng.normal();
      // Type 0 is F32; type 1 takes the F16 path.
      return type == 0 ? encode_f32(values) : encode_f16(values);
    }
    case TensorType::kQ8_0: {
      // Blocks are written in place over the zeroed string; 0.5 + uniform() lets d vary by up to a
      // factor of three between blocks.
      out.resize(elements / kQ8 * sizeof(BlockQ8_0));
      auto* blocks = reinterpret_cast<BlockQ8_0*>(out.data());
      for (size_t b = 0; b < elements / kQ8; ++b) {
        random_bytes(reinterpret_cast<uint8_t*>(blocks[b].qs), kQ8);
        // Uniform codes in [-128, 127] have a spread of about 74.
        blocks[b].d = f32_to_f16(sigma / 74.0f * (0.5f + rng.uniform()));
      }
      return out;
    }
    case TensorType::kQ4_K: {
      out.resize(elements / kQK * sizeof(BlockQ4K));
      auto* blocks = reinterpret_cast<BlockQ4K*>(out.data());
      for (size_t b = 0; b < elements / kQK; ++b) {
        BlockQ4K& block = blocks[b];
        random_bytes(block.qs, sizeof block.qs);
        // Scales 32..63; minimums near 7.5 * scale / 8 so that each sub-block centres on zero.
        uint8_t sc[8], mn[8];
        for (int j = 0; j < 8; ++j) {
          // Each 6-bit scale is drawn in 32..63, and its min is 7.5 · sc / 8 rounded: sc 32 gives
          // 30, sc 63 gives 59. With dmin = 8d the min term is about 7.5 · d · sc, the midpoint of
          // 4-bit codes 0..15 times d · sc.
          sc[j] = static_cast<uint8_t>(32 + rng.next() % 32);
          mn[j] = static_cast<uint8_t>(std::min(63.0f, std::nearbyint(7.5f * sc[j] / 8.0f)));
        }
        for (int j = 0; j < 4; ++j) {
          // Packs eight 6-bit scales and eight mins into 12 bytes: bytes 0–3 hold sc[0..3] with
          // the top two bits of sc[4..7], bytes 4–7 do the same for the mins, and bytes 8–11 hold
          // the low nibbles of sc[4..7] and mn[4..7].
          block.scales[j] = static_cast<uint8_t>((sc[j] & 63) | ((sc[j + 4] >> 4) << 6));
          block.scales[j + 4] = static_cast<uint8_t>((mn[j] & 63) | ((mn[j + 4] >> 4) << 6));
          block.scales[j + 8] = static_cast<uint8_t>((sc[j + 4] & 15) | ((mn[j + 4] & 15) << 4));
        }
        // Codes spread about 4.6 around their centre; mean scale about 47.5.
        const float d = sigma / (4.6f * 47.5f) * (0.5f + rng.uniform());
        block.d = f32_to_f16(d);
        // dmin = 8d pairs with the min choice above to centre each sub-block on zero.
        block.dmin = f32_to_f16(d * 8.0f);
      }
      return out;
    }
    case TensorType::kQ6_K: {
      out.resize(elements / kQK * sizeof(BlockQ6K));
      auto* blocks = reinterpret_cast<BlockQ6K*>(out.data());
      for (size_t b = 0; b < elements / kQK; ++b) {
        BlockQ6K& block = blocks[b];
        random_bytes(block.ql, sizeof block.ql);
        random_bytes(block.qh, sizeof block.qh);
        for (int8_t& s : block.scales) {
          // Signed scales in -48..47; a zero becomes 1 so that no sub-block scale is zero.
          s = static_cast<int8_t>(static_cast<int>(rng.next() % 96) - 48);
          if (s == 0) s = 1;
        }
        // Codes spread about 18.5; scales about 28 in size.
        block.d = f32_to_f16(sigma / (18.5f * 28.0f) * (0.5f + rng.uniform()));
      }
      return out;
    }
  }
  // Reached for any other type code, including values outside the enum.
  throw std::runtime_error("random_tensor: unsupported type");
}

// Builds one token string and one type per id: type 3 for the end_of_turn marker, 1 for all
// others; ids from 256 up get placeholder names such as tok300.
void add_tokenizer_metadata(GgufWriter& writer, uint32_t n_vocab, uint32_t end_of_turn) {
  std::vector<std::string> tokens;
  std::vector<int32_t> types;
  tokens.reserve(n_vocab);
  for (uint32_t id = 0; id < n_vocab; ++id) {
    if (id == end_of_turn) {
      tokens.push_back("<|im_end|>");
      types.push_back(3);
    } else if (id < 256) {
      // The byte-level character of byte `id`.
      const uint32_t b = id;
      uint32_t cp = b;
      // Bytes outside the printable ranges map to 256 + n, where n counts the non-printable bytes
      // before them: byte 0 maps to 256, and space (byte 32, after 32 control bytes) maps to 288,
      // the "Ġ" character.
      if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255))) {
        uint32_t n = 0;
        for (uint32_t c = 0; c < b; ++c) {
          if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174 && c <= 255))) ++n;
        }
        cp = 256 + n;
      }
      std::string s;
      // Every code point here stays below 0x800, so one or two UTF-8 bytes suffice.
      if (cp < 0x80) {
        s.push_back(static_cast<char>(cp));
      } else {
        s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
        s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
      }
      tokens.push_back(s);
      types.push_back(1);
    } else {
      tokens.push_back("tok" + std::to_string(id));
      types.push_back(1);
    }
  }
  writer.add_string("tokenizer.ggml.model", "gpt2");
  writer.add_string("tokenizer.ggml.pre", "qwen2");
  writer.add_string_array("tokenizer.ggml.tokens", tokens);
  writer.add_i32_array("tokenizer.ggml.token_type", types);
  writer.add_string_array("tokenizer.ggml.merges", {});
  // Falls back to the last id when end_of_turn lies outside the vocabulary; padding reuses the
  // same id.
  const uint32_t eos = end_of_turn < n_vocab ? end_of_turn : n_vocab - 1;
  writer.add_u32("tokenizer.ggml.eos_token_id", eos);
  writer.add_u32("tokenizer.ggml.padding_token_id", eos);
  writer.add_bool("tokenizer.ggml.add_bos_token", false);
}

// Metadata goes in before tensors. Every random tensor draws from one TestRng in call order, so
// equal options give equal bytes, and reordering the calls changes every later tensor.
GgufWriter random_model(const ModelOptions& options) {
  const ModelShape& s = options.shape;
  TestRng rng(options.seed);
  GgufWriter w;
  w.add_string("general.architecture", "qwen3");
  w.add_string("general.name", "test model");
  w.add_u32("qwen3.block_count", s.n_layer);
  w.add_u32("qwen3.context_length", s.context);
  w.add_u32("qwen3.embedding_length", s.n_embd);
  w.add_u32("qwen3.feed_forward_length", s.n_ff);
  w.add_u32("qwen3.attention.head_count", s.n_head);
  w.add_u32("qwen3.attention.head_count_kv", s.n_head_kv);
  w.add_u32("qwen3.attention.key_length", s.head_dim);
  w.add_u32("qwen3.attention.value_length", s.head_dim);
  w.add_f32("qwen3.rope.freq_base", s.rope_base);
  w.add_f32("qwen3.attention.layer_norm_rms_epsilon", s.eps);
  if (options.dtype >= 0) w.add_u32("general.dtype", static_cast<uint32_t>(options.dtype));
  // The end-of-turn id is clamped to the last id when the vocabulary is too small for it.
  add_tokenizer_metadata(w, s.n_vocab, 151645 < s.n_vocab ? 151645 : s.n_vocab - 1);

  const uint32_t q4 = 12, q6 = 14;
  // q6_slot only matters for kQ4_K_M.
  auto matrix_type = [&](bool q6_slot) -> uint32_t {
    switch (options.mix) {
      case WeightMix::kF32:
        return 0;
      case WeightMix::kF16:
        return 1;
      case WeightMix::kQ8_0:
        return 8;
      case WeightMix::kQ4_K:
        return q4;
      case WeightMix::kQ6_K:
        return q6;
      case WeightMix::kQ4_K_M:
        return q6_slot ? q6 : q4;
    }
    return 0;
  };
  auto matrix = [&](const std::string& name, uint64_t cols, uint64_t rows, uint32_t type,
                    float scale = 1.0f) {
    // sigma = scale · weight_scale / sqrt(cols): 1024 columns give 1/32, which keeps a dot product
    // with unit-spread inputs near unit spread.
    const float sigma = scale * options.weight_scale / std::sqrt(static_cast<float>(cols));
    w.add_tensor(name, {cols, rows}, type, random_tensor(type, cols * rows, sigma, rng));
  };
  auto norm = [&](const std::string& name, uint64_t n) {
    std::vector<float> values(n);
    for (float& v : values) v = 1.0f + 0.1f * rng.normal();
    // Norm weights are always F32, near 1 with spread 0.1.
    w.add_tensor(name, {n}, 0, encode_f32(values));
  };

  // Logits of a normalised state spread about logit_scale, whether the embedding is tied.
  const uint32_t embd_type = matrix_type(true);
  // The embedding takes the Q6_K slot under the mixed scheme.
  w.add_tensor("token_embd.weight", {s.n_embd, s.n_vocab}, embd_type,
               random_tensor(embd_type, uint64_t{s.n_embd} * s.n_vocab,
                             options.logit_scale / std::sqrt(static_cast<float>(s.n_embd)), rng));
  const uint32_t n = s.n_layer;
  for (uint32_t i = 0; i < n; ++i) {
    const std::string p = "blk." + std::to_string(i);
    // Q6_K layers under the mixed scheme: the first and last eighths plus every third layer
    // between them, starting two past n/8; for 28 layers, layers 0–2, 5, 8, …, 23 and 24–27.
    const bool q6_slot = i < n / 8 || i >= 7 * n / 8 || (i >= n / 8 && (i - n / 8) % 3 == 2);
    const uint64_t q_dim = uint64_t{s.n_head} * s.head_dim;
    const uint64_t kv_dim = uint64_t{s.n_head_kv} * s.head_dim;
    norm(p + ".attn_norm.weight", s.n_embd);
    matrix(p + ".attn_q.weight", s.n_embd, q_dim, matrix_type(false));
    matrix(p + ".attn_k.weight", s.n_embd, kv_dim, matrix_type(false));
    matrix(p + ".attn_v.weight", s.n_embd, kv_dim, matrix_type(q6_slot));
    matrix(p + ".attn_output.weight", q_dim, s.n_embd, matrix_type(false),
           options.block_output_scale);
    norm(p + ".attn_q_norm.weight", s.head_dim);
    norm(p + ".attn_k_norm.weight", s.head_dim);
    norm(p + ".ffn_norm.weight", s.n_embd);
    matrix(p + ".ffn_gate.weight", s.n_embd, s.n_ff, matrix_type(false));
    matrix(p + ".ffn_up.weight", s.n_embd, s.n_ff, matrix_type(false));
    matrix(p + ".ffn_down.weight", s.n_ff, s.n_embd, matrix_type(q6_slot),
           options.block_output_scale);
  }
  norm("output_norm.weight", s.n_embd);
  // Serializes and parses the model built so far to read back the stored embedding, so each output
  // row follows the quantized values a reader sees, not the values before quantization.
  if (!options.tied && options.successor_output) {
    auto file = GgufFile::from_bytes(w.bytes());
    if (!file) throw std::runtime_error(file.error());
    const TensorInfo* e = *(*file)->tensor("token_embd.weight");
    const size_t row_bytes = e->bytes / s.n_vocab;
    std::vector<float> out(uint64_t{s.n_embd} * s.n_vocab);
    const float sigma = options.logit_scale / std::sqrt(static_cast<float>(s.n_embd));
    for (uint32_t u = 0; u < s.n_vocab; ++u) {
      float* row = out.data() + uint64_t{u} * s.n_embd;
      // Row u takes the embedding row of u − 1, wrapping so row 0 uses the last id; tripling it
      // and adding noise of the embedding's spread makes the successor's logit lead.
      dequantize_row(e->type, e->data + uint64_t{(u + s.n_vocab - 1) % s.n_vocab} * row_bytes, row,
                     s.n_embd);
      for (uint32_t i = 0; i < s.n_embd; ++i) row[i] = 3.0f * row[i] + sigma * rng.normal();
    }
    w.add_tensor("output.weight", {s.n_embd, s.n_vocab}, 0, encode_f32(out));
  } else if (!options.tied) {
    // Tied models get no output.weight.
    matrix("output.weight", s.n_embd, s.n_vocab, matrix_type(true), options.logit_scale);
  }
  return w;
}

// Starts from a random F32 model and overwrites tensors by name; add_tensor's replace rule moves
// each overwritten tensor to the end of the tensor order.
GgufWriter answering_model(const ModelShape& shape, const std::vector<uint32_t>& answer,
                           uint32_t end_of_turn) {
  const ModelShape& s = shape;
  // Slot 0 is kept for tokens outside the answer, so the answer may use at most n_embd − 1 slots.
  if (answer.size() + 1 > s.n_embd) throw std::invalid_argument("answer longer than n_embd - 1");
  ModelOptions options;
  options.shape = shape;
  options.mix = WeightMix::kF32;
  GgufWriter w = random_model(options);
  const std::vector<float> zero_out(uint64_t{s.n_head} * s.head_dim * s.n_embd, 0.0f);
  const std::vector<float> zero_down(uint64_t{s.n_ff} * s.n_embd, 0.0f);
  // Zeroing each block's two output projections makes every block add zero to the residual,
  // whatever its other random weights.
  for (uint32_t i = 0; i < s.n_layer; ++i) {
    const std::string p = "blk." + std::to_string(i);
    w.add_tensor(p + ".attn_output.weight", {uint64_t{s.n_head} * s.head_dim, s.n_embd}, 0,
                 encode_f32(zero_out));
    w.add_tensor(p + ".ffn_down.weight", {s.n_ff, s.n_embd}, 0, encode_f32(zero_down));
  }
  std::vector<float> embd(uint64_t{s.n_embd} * s.n_vocab, 0.0f);
  std::vector<bool> in_answer(s.n_vocab, false);
  for (size_t i = 0; i < answer.size(); ++i) {
    if (answer[i] >= s.n_vocab || in_answer[answer[i]]) {
      throw std::invalid_argument("answer ids must be distinct and below n_vocab");
    }
    in_answer[answer[i]] = true;
    // For answer {10, 20}, token 10 goes on slot 1 and token 20 on slot 2, while every other id
    // lands on slot 0.
    embd[uint64_t{answer[i]} * s.n_embd + i + 1] = 1.0f;
  }
  if (end_of_turn >= s.n_vocab || in_answer[end_of_turn]) {
    throw std::invalid_argument("end_of_turn must be below n_vocab and outside the answer");
  }
  for (uint32_t t = 0; t < s.n_vocab; ++t) {
    if (!in_answer[t]) embd[uint64_t{t} * s.n_embd] = 1.0f;
  }
  w.add_tensor("token_embd.weight", {s.n_embd, s.n_vocab}, 0, encode_f32(embd));
  // A unit output norm leaves the one-hot direction unchanged.
  w.add_tensor("output_norm.weight", {s.n_embd}, 0, encode_f32(std::vector<float>(s.n_embd, 1.0f)));
  // The normalised state is sqrt(n_embd) on one slot: the successor leads by 4 sqrt(n_embd),
  // far beyond what sampling at a low temperature ever passes over.
  constexpr float kLead = 4.0f;
  std::vector<float> out(uint64_t{s.n_embd} * s.n_vocab, 0.0f);
  // Output row answer[i] reads slot i, the slot of the token before it: for {10, 20}, row 10 reads
  // slot 0, row 20 reads slot 1 and end_of_turn reads slot 2, so any prompt yields 10, 20,
  // end_of_turn. All other rows stay zero and give logit 0.
  for (size_t i = 0; i < answer.size(); ++i) out[uint64_t{answer[i]} * s.n_embd + i] = kLead;
  out[uint64_t{end_of_turn} * s.n_embd + answer.size()] = kLead;
  w.add_tensor("output.weight", {s.n_embd, s.n_vocab}, 0, encode_f32(out));
  return w;
}

// Uses the same printable ranges and 256 + count mapping as add_tokenizer_metadata, so byte tokens
// get the same ids in both.
std::string tiny_tokenizer_json(uint32_t im_start, uint32_t im_end, bool with_im_end,
                                const std::vector<std::pair<std::string, uint32_t>>& words) {
  // Byte-level characters of the 256 bytes, in byte order, as JSON string bodies.
  std::string vocab = "{";
  uint32_t extra = 0;
  for (uint32_t b = 0; b < 256; ++b) {
    const bool printable =
        (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
    const uint32_t cp = printable ? b : 256 + extra++;
    std::string s;
    // Quote and backslash are printable bytes that keep their own code point and need JSON
    // escaping.
    if (cp == '"' || cp == '\\') {
      s = std::string("\\") + static_cast<char>(cp);
    } else if (cp < 0x80) {
      s.push_back(static_cast<char>(cp));
    } else {
      s.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      s.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
    if (b) vocab += ",";
    vocab += "\"" + s + "\":" + std::to_string(b);
  }
  for (const auto& [text, id] : words) {
    vocab += ",\"";
    // Word text is escaped only for quote and backslash; every other character is copied as it
    // stands.
    for (const char c : text) {
      if (c == '"' || c == '\\') vocab += '\\';
      vocab += c;
    }
    vocab += "\":" + std::to_string(id);
  }
  vocab += "}";
  std::string added =
      "[{\"id\":" + std::to_string(im_start) + ",\"content\":\"<|im_start|>\",\"special\":true}";
  if (with_im_end) {
    added += ",{\"id\":" + std::to_string(im_end) + ",\"content\":\"<|im_end|>\",\"special\":true}";
  }
  added += "]";
  // Fixed template around the vocabulary and the added tokens; the merges list is empty.
  return R"({"version":"1.0","added_tokens":)" + added +
         R"(,"normalizer":{"type":"NFC"},"pre_tokenizer":{"type":"Sequence","pretokenizers":[{"type":"Split","pattern":{"Regex":"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+"},"behavior":"Isolated","invert":false},{"type":"ByteLevel","add_prefix_space":false,"trim_offsets":false,"use_regex":false}]},"model":{"type":"BPE","vocab":)" +
         vocab + R"(,"merges":[]}})";
}

}  // namespace quor::explain::testing
