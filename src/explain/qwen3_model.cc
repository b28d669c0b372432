/*
 * Runs a Qwen3 transformer read from a GGUF file. load reads and checks the metadata, takes each
 * weight matrix's data pointer from its tensor, expands norm weights to f32 and keeps the file and
 * a thread pool. reset must come before forward: it sizes the key/value cache and rope tables for
 * a number of positions and empties the cache. Each forward call appends its tokens at the next
 * positions, runs every layer through matmul and attention, which share the pool and the model's
 * scratch buffers, and returns the last token's logits.
 */
#include "explain/qwen3_model.h"

#include <algorithm>
#include <cmath>

#include "explain/kernels.h"
#include "explain/quant_formats.h"
#include "explain/text_join.h"

namespace quor::explain {
namespace {

constexpr size_t kRowBlock = 16;  // weight rows kept in cache while a token tile passes

// Weight types 12 and 14 take BlockQ8K activations; matmul gives type 8 BlockQ8A blocks and every
// other type the raw f32 input.
bool uses_q8k(uint32_t type) { return type == 12 || type == 14; }

std::string shape_text(const TensorInfo& t) {
  std::string out = "[";
  for (size_t i = 0; i < t.dims.size(); ++i) out += (i ? ", " : "") + std::to_string(t.dims[i]);
  return out + "]";
}

// Fails with readable text when the tensor is missing, of a type tensor_type_info marks
// unsupported, or of a shape other than dims, which lists columns first.
std::expected<const TensorInfo*, std::string> find_tensor(const GgufFile& file,
                                                          const std::string& name,
                                                          std::vector<uint64_t> dims) {
  auto found = file.tensor(name);
  if (!found) return std::unexpected(found.error());
  const TensorInfo* t = *found;
  const TensorTypeInfo info = tensor_type_info(t->type);
  if (!info.supported) {
    return std::unexpected(
        join_text("tensor ", name, " has type ", info.name, ", which this runtime does not run"));
  }
  // A trailing dimension of 1 is the same shape.
  std::vector<uint64_t> have = t->dims;
  while (have.size() > dims.size() && have.back() == 1) have.pop_back();
  if (have != dims) {
    TensorInfo wanted;
    wanted.dims = dims;
    return std::unexpected(join_text("tensor ", name, " has shape ", shape_text(*t), ", expected ",
                                     shape_text(wanted)));
  }
  return t;
}

std::expected<WeightMatrix, std::string> matrix(const GgufFile& file, const std::string& name,
                                                uint64_t cols, uint64_t rows) {
  auto t = find_tensor(file, name, {cols, rows});
  if (!t) return std::unexpected(t.error());
  WeightMatrix m;
  m.type = (*t)->type;
  m.data = (*t)->data;
  m.cols = cols;
  m.rows = rows;
  // The stored size divided by rows, so row r starts at data + r * row_bytes whatever the packing.
  m.row_bytes = (*t)->bytes / rows;
  return m;
}

std::expected<std::vector<float>, std::string> vector(const GgufFile& file, const std::string& name,
                                                      uint64_t n) {
  auto t = find_tensor(file, name, {n});
  if (!t) return std::unexpected(t.error());
  std::vector<float> out(n);
  // The whole tensor is expanded to f32 as one row of n values.
  dequantize_row((*t)->type, (*t)->data, out.data(), n);
  return out;
}

// Sums squares in double; out may be x, since the sum is complete before any write and each out[i]
// reads only x[i]. A mean square of 4 with eps 0 scales by 0.5.
void rms_norm(const float* x, const float* w, float* out, size_t n, float eps) {
  double sum = 0;
  for (size_t i = 0; i < n; ++i) sum += static_cast<double>(x[i]) * x[i];
  const float scale = 1.0f / std::sqrt(static_cast<float>(sum / static_cast<double>(n)) + eps);
  for (size_t i = 0; i < n; ++i) out[i] = x[i] * scale * w[i];
}

}  // namespace

std::expected<std::unique_ptr<Qwen3Model>, std::string> Qwen3Model::load(
    std::shared_ptr<const GgufFile> file, size_t threads) {
  std::unique_ptr<Qwen3Model> model(new Qwen3Model());
  Qwen3Config& c = model->config_;
  const GgufFile& f = *file;
  // Read in this order, so that the first missing key is the one named.
  uint32_t* u32_keys[] = {&c.n_head, &c.n_head_kv, &c.head_dim, &c.n_layer, &c.n_embd, &c.context};
  const char* u32_names[] = {"qwen3.attention.head_count", "qwen3.attention.head_count_kv",
                             "qwen3.attention.key_length", "qwen3.block_count",
                             "qwen3.embedding_length",     "qwen3.context_length"};
  for (size_t i = 0; i < 6; ++i) {
    auto value = f.get_u32(u32_names[i]);
    if (!value) return std::unexpected(value.error());
    *u32_keys[i] = *value;
  }
  auto eps = f.get_f32("qwen3.attention.layer_norm_rms_epsilon");
  if (!eps) return std::unexpected(eps.error());
  c.eps = *eps;
  auto base = f.get_f32("qwen3.rope.freq_base");
  if (!base) return std::unexpected(base.error());
  c.rope_base = *base;
  const GgufValue* dtype = f.find("general.dtype");
  // The rope tables stay f32 only when general.dtype is a u32 equal to 0; otherwise reset rounds
  // each entry through f16.
  c.rope_f32 = dtype && dtype->type == GgufType::kU32 && dtype->u == 0;

  // Query heads share key/value heads in groups of n_head / n_head_kv, so the division must be
  // exact.
  if (c.n_head == 0 || c.n_head_kv == 0 || c.n_head % c.n_head_kv != 0) {
    return std::unexpected(
        join_text("head_count ", c.n_head, " is not a multiple of head_count_kv ", c.n_head_kv));
  }
  // rope rotates the two halves of a head, so head_dim must be even.
  if (c.head_dim == 0 || c.head_dim % 2 != 0 || c.n_embd == 0 || c.n_layer == 0) {
    return std::unexpected("impossible model dimensions in metadata");
  }
  // Written as !(x > 0) so that a NaN fails as well.
  if (!(c.eps > 0) || !(c.rope_base > 0) || !std::isfinite(c.rope_base)) {
    return std::unexpected("impossible norm epsilon or rope base in metadata");
  }

  auto embd = f.tensor("token_embd.weight");
  if (!embd) return std::unexpected(embd.error());
  if ((*embd)->dims.size() < 2) return std::unexpected("tensor token_embd.weight is not a matrix");
  // The vocabulary size is the embedding's row count.
  const uint64_t n_vocab = (*embd)->dims[1];
  if (n_vocab > UINT32_MAX) return std::unexpected("tensor token_embd.weight is too large");
  c.n_vocab = static_cast<uint32_t>(n_vocab);
  auto token_embd = matrix(f, "token_embd.weight", c.n_embd, n_vocab);
  if (!token_embd) return std::unexpected(token_embd.error());
  model->token_embd_ = *token_embd;

  auto gate0 = f.tensor("blk.0.ffn_gate.weight");
  // n_ff comes from layer 0's gate; every layer's gate, up and down must then match it, or load
  // fails.
  if (gate0 && (*gate0)->dims.size() >= 2) c.n_ff = static_cast<uint32_t>((*gate0)->dims[1]);
  const uint64_t q_dim = uint64_t{c.n_head} * c.head_dim;
  const uint64_t kv_dim = uint64_t{c.n_head_kv} * c.head_dim;
  for (uint32_t i = 0; i < c.n_layer; ++i) {
    const std::string p = join_text("blk.", i);
    Block b;
    auto fail = [](std::string e) { return std::unexpected(std::move(e)); };
    auto attn_norm = vector(f, p + ".attn_norm.weight", c.n_embd);
    if (!attn_norm) return fail(attn_norm.error());
    b.attn_norm = std::move(*attn_norm);
    auto q = matrix(f, p + ".attn_q.weight", c.n_embd, q_dim);
    if (!q) return fail(q.error());
    auto k = matrix(f, p + ".attn_k.weight", c.n_embd, kv_dim);
    if (!k) return fail(k.error());
    auto v = matrix(f, p + ".attn_v.weight", c.n_embd, kv_dim);
    if (!v) return fail(v.error());
    auto o = matrix(f, p + ".attn_output.weight", q_dim, c.n_embd);
    if (!o) return fail(o.error());
    auto q_norm = vector(f, p + ".attn_q_norm.weight", c.head_dim);
    if (!q_norm) return fail(q_norm.error());
    auto k_norm = vector(f, p + ".attn_k_norm.weight", c.head_dim);
    if (!k_norm) return fail(k_norm.error());
    auto ffn_norm = vector(f, p + ".ffn_norm.weight", c.n_embd);
    if (!ffn_norm) return fail(ffn_norm.error());
    auto gate = matrix(f, p + ".ffn_gate.weight", c.n_embd, c.n_ff);
    if (!gate) return fail(gate.error());
    auto up = matrix(f, p + ".ffn_up.weight", c.n_embd, c.n_ff);
    if (!up) return fail(up.error());
    auto down = matrix(f, p + ".ffn_down.weight", c.n_ff, c.n_embd);
    if (!down) return fail(down.error());
    b.q = *q;
    b.k = *k;
    b.v = *v;
    b.o = *o;
    b.q_norm = std::move(*q_norm);
    b.k_norm = std::move(*k_norm);
    b.ffn_norm = std::move(*ffn_norm);
    b.gate = *gate;
    b.up = *up;
    b.down = *down;
    model->blocks_.push_back(std::move(b));
  }
  auto output_norm = vector(f, "output_norm.weight", c.n_embd);
  if (!output_norm) return std::unexpected(output_norm.error());
  model->output_norm_ = std::move(*output_norm);
  if (f.tensor("output.weight")) {
    auto output = matrix(f, "output.weight", c.n_embd, n_vocab);
    if (!output) return std::unexpected(output.error());
    model->output_ = *output;
  } else {
    // Tied embeddings: the same mapped rows serve as the output projection.
    model->output_ = model->token_embd_;
  }
  // The matrices hold the tensors' data pointers, so the model keeps its share of the file.
  model->file_ = std::move(file);
  // A thread count of 0 still gives a pool of one.
  model->pool_ = std::make_unique<ThreadPool>(std::max<size_t>(1, threads));
  return model;
}

std::expected<void, std::string> Qwen3Model::reset(size_t positions) {
  const Qwen3Config& c = config_;
  // A request beyond the metadata's context length fails before anything is allocated.
  if (positions > c.context) {
    return std::unexpected(
        join_text("a cache of ", positions, " positions exceeds the context of ", c.context));
  }
  const size_t kv_dim = size_t{c.n_head_kv} * c.head_dim;
  // The cache only grows: a smaller request reuses the old buffer and its stride kv_positions_,
  // and only capacity_ shrinks. It holds 2 * n_layer * positions * kv_dim floats, so 2 layers,
  // kv_dim 8 and 10 positions give 320.
  if (positions > kv_positions_) {
    kv_.reset();  // the old cache goes before the new one is taken
    // Left uninitialized: attention reads only positions that forward has already written.
    kv_ = std::make_unique_for_overwrite<float[]>(2 * c.n_layer * positions * kv_dim);
    kv_positions_ = positions;
  }
  const size_t half = c.head_dim / 2;
  // Rope entries for positions already tabled are kept; only new positions are computed.
  const size_t tabled = rope_cos_.size() / half;
  rope_cos_.resize(std::max(tabled, positions) * half);
  rope_sin_.resize(std::max(tabled, positions) * half);
  for (size_t p = tabled; p < positions; ++p) {
    for (size_t i = 0; i < half; ++i) {
      // theta = p * base^(-2i / head_dim); base 10000, head_dim 4, i 1 and p 3 give 3 * 0.01 =
      // 0.03.
      const double theta =
          static_cast<double>(p) *
          std::pow(static_cast<double>(c.rope_base), -2.0 * static_cast<double>(i) / c.head_dim);
      float cosv = static_cast<float>(std::cos(theta));
      float sinv = static_cast<float>(std::sin(theta));
      if (!c.rope_f32) {
        cosv = f16_to_f32(f32_to_f16(cosv));
        sinv = f16_to_f32(f32_to_f16(sinv));
      }
      rope_cos_[p * half + i] = cosv;
      rope_sin_[p * half + i] = sinv;
    }
  }
  capacity_ = positions;
  cached_ = 0;
  return {};
}

float* Qwen3Model::keys(size_t layer) const {
  // Per layer the cache holds keys, then values, each kv_positions_ * n_head_kv * head_dim floats,
  // so layer L starts at 2 * L times that.
  return kv_.get() + 2 * layer * kv_positions_ * config_.n_head_kv * config_.head_dim;
}

float* Qwen3Model::values(size_t layer) const {
  return keys(layer) + kv_positions_ * config_.n_head_kv * config_.head_dim;
}

void Qwen3Model::rope(float* head, size_t position) const {
  const size_t half = config_.head_dim / 2;
  const float* cosv = rope_cos_.data() + position * half;
  const float* sinv = rope_sin_.data() + position * half;
  for (size_t i = 0; i < half; ++i) {
    // Pairs element i with i + half, not with its neighbour, and rotates each pair by the tabled
    // angle for the position.
    const float a = head[i], b = head[i + half];
    head[i] = a * cosv[i] - b * sinv[i];
    head[i + half] = a * sinv[i] + b * cosv[i];
  }
}

std::expected<void, std::string> Qwen3Model::matmul(std::span<const MatmulJob> jobs, const float* x,
                                                    size_t tokens) {
  const Kernels& kernels = active_kernels();
  // All jobs in one call read the same input x, so the first job's column count stands for all.
  const size_t cols = jobs[0].w->cols;
  bool need_q8k = false, need_q8a = false;
  for (const MatmulJob& job : jobs) {
    need_q8k |= uses_q8k(job.w->type);
    need_q8a |= job.w->type == 8;
  }
  const size_t q8k_row = need_q8k ? cols / kQK * sizeof(BlockQ8K) : 0;
  const size_t q8a_row = need_q8a ? cols / kQ8 * sizeof(BlockQ8A) : 0;
  // One buffer holds every token's BlockQ8K row, then every token's BlockQ8A row; each part takes
  // space only when some job needs it.
  quantized_.resize(tokens * (q8k_row + q8a_row));
  uint8_t* q8k_base = quantized_.data();
  uint8_t* q8a_base = quantized_.data() + tokens * q8k_row;
  // On the calling thread: a pass over the activations costs less than one more hand-over
  // to the other threads and back.
  for (size_t t = 0; t < tokens; ++t) {
    if (need_q8k) {
      kernels.quantize_q8k(x + t * cols, reinterpret_cast<BlockQ8K*>(q8k_base + t * q8k_row), cols);
    }
    if (need_q8a) {
      quantize_q8a(x + t * cols, reinterpret_cast<BlockQ8A*>(q8a_base + t * q8a_row), cols);
    }
  }

  // Row ranges: the split only decides which thread computes a value, never how.
  struct Task {
    size_t job, begin, end;
  };
  size_t total_rows = 0;
  for (const MatmulJob& job : jobs) total_rows += job.w->rows;
  // Aims at about 8 tasks per thread, rounded up to a multiple of kRowBlock and at least 16: 4
  // threads and 3072 rows give 96, one thread and 100 rows give 13, raised to 16.
  size_t chunk = (total_rows + pool_->threads() * 8 - 1) / (pool_->threads() * 8);
  chunk = std::max(kRowBlock, (chunk + kRowBlock - 1) / kRowBlock * kRowBlock);
  std::vector<Task> tasks;
  // Tasks never span two jobs, so each has one weight matrix and writes its own range of rows.
  for (size_t j = 0; j < jobs.size(); ++j) {
    for (size_t r = 0; r < jobs[j].w->rows; r += chunk) {
      tasks.push_back({j, r, std::min(jobs[j].w->rows, r + chunk)});
    }
  }
  return pool_->run(tasks.size(), [&](size_t index) {
    const Task& task = tasks[index];
    const WeightMatrix& w = *jobs[task.job].w;
    float* out = jobs[task.job].out;
    const RowDotFn dot = row_dot(kernels, w.type);
    // A block of up to kRowBlock rows meets each tile of up to kTile tokens in turn, so those rows
    // are reused across the tokens.
    for (size_t r0 = task.begin; r0 < task.end; r0 += kRowBlock) {
      const size_t r1 = std::min(task.end, r0 + kRowBlock);
      for (size_t t0 = 0; t0 < tokens; t0 += kTile) {
        const size_t nx = std::min(kTile, tokens - t0);
        const void* xs[kTile];
        for (size_t k = 0; k < nx; ++k) {
          const size_t t = t0 + k;
          xs[k] = uses_q8k(w.type) ? static_cast<const void*>(q8k_base + t * q8k_row)
                  : w.type == 8    ? static_cast<const void*>(q8a_base + t * q8a_row)
                                   : static_cast<const void*>(x + t * cols);
        }
        for (size_t r = r0; r < r1; ++r) {
          float values[kTile];
          dot(cols, w.data + r * w.row_bytes, xs, nx, values);
          // Outputs are token-major: token t's row r lands at t * rows + r.
          for (size_t k = 0; k < nx; ++k) out[(t0 + k) * w.rows + r] = values[k];
        }
      }
    }
  });
}

std::expected<void, std::string> Qwen3Model::attention(size_t layer, size_t tokens, size_t start) {
  const Qwen3Config& c = config_;
  const Kernels& kernels = active_kernels();
  const size_t hd = c.head_dim, q_dim = size_t{c.n_head} * hd;
  // Query head h reads key/value head h / group; with 16 query and 8 key/value heads, heads 6 and
  // 7 both use head 3.
  const size_t group = c.n_head / c.n_head_kv;
  const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
  const float* kc = keys(layer);
  const float* vc = values(layer);
  const auto head = [&](size_t index) {
    // Head-major: the tasks of one head follow each other and share its keys and values in
    // cache.
    const size_t t = index % tokens, h = index / tokens, kvh = h / group;
    const size_t positions = start + t + 1;  // causal: itself and everything before
    thread_local std::vector<float> scores;
    // Each pool thread keeps its own score buffer, as large as the cache capacity, the most
    // positions a query can see.
    if (scores.size() < capacity_) scores.resize(capacity_);  // grown once per job size
    // The same per-head stride forward uses when it writes the cache.
    const size_t head_span = kv_positions_ * hd;
    kernels.attend(q_.data() + t * q_dim + h * hd, kc + kvh * head_span, vc + kvh * head_span, hd,
                   positions, hd, scale, scores.data(), att_.data() + t * q_dim + h * hd);
  };
  // One new token attends in a fraction of a matrix product: not worth a hand-over.
  if (tokens == 1) {
    for (size_t h = 0; h < c.n_head; ++h) head(h);  // index h: token 0, head h
    return {};
  }
  return pool_->run(tokens * c.n_head, head);
}

std::expected<std::span<const float>, std::string> Qwen3Model::forward(
    std::span<const uint32_t> tokens) {
  const Qwen3Config& c = config_;
  const size_t n = tokens.size();
  if (n == 0) return std::unexpected("no tokens to run");
  // A batch that would run past the positions reset gave fails before any state changes.
  if (cached_ + n > capacity_) {
    return std::unexpected(
        join_text("position ", cached_ + n, " is past the cache of ", capacity_, " positions"));
  }
  const size_t d = c.n_embd, hd = c.head_dim;
  const size_t q_dim = size_t{c.n_head} * hd, kv_dim = size_t{c.n_head_kv} * hd;
  x_.resize(n * d);
  xn_.resize(n * std::max<size_t>(d, q_dim));
  q_.resize(n * q_dim);
  k_.resize(n * kv_dim);
  v_.resize(n * kv_dim);
  att_.resize(n * q_dim);
  gate_.resize(n * c.n_ff);
  up_.resize(n * c.n_ff);
  for (size_t t = 0; t < n; ++t) {
    // Ids are checked before any embedding row is read, since an id indexes its row directly.
    if (tokens[t] >= c.n_vocab) {
      return std::unexpected(
          join_text("token id ", tokens[t], " is outside the vocabulary of ", c.n_vocab));
    }
    dequantize_row(token_embd_.type, token_embd_.data + size_t{tokens[t]} * token_embd_.row_bytes,
                   x_.data() + t * d, d);
  }
  // New tokens take positions cached_ onward; rope and the causal limit in attention both use
  // these absolute positions.
  const size_t start = cached_;
  for (size_t layer = 0; layer < c.n_layer; ++layer) {
    const Block& b = blocks_[layer];
    for (size_t t = 0; t < n; ++t) {
      rms_norm(x_.data() + t * d, b.attn_norm.data(), xn_.data() + t * d, d, c.eps);
    }
    // Q, K and V share one call, so the normed input is quantized once for all three.
    const MatmulJob qkv[] = {{&b.q, q_.data()}, {&b.k, k_.data()}, {&b.v, v_.data()}};
    if (auto r = matmul(qkv, xn_.data(), n); !r) return std::unexpected(r.error());
    float* kc = keys(layer);
    float* vc = values(layer);
    for (size_t t = 0; t < n; ++t) {
      for (size_t h = 0; h < c.n_head; ++h) {
        float* head = q_.data() + t * q_dim + h * hd;
        rms_norm(head, b.q_norm.data(), head, hd, c.eps);
        rope(head, start + t);
      }
      for (size_t h = 0; h < c.n_head_kv; ++h) {
        float* head = k_.data() + t * kv_dim + h * hd;
        rms_norm(head, b.k_norm.data(), head, hd, c.eps);
        rope(head, start + t);
      }
      // Per head, positions one after another: attention reads them in order.
      for (size_t h = 0; h < c.n_head_kv; ++h) {
        const size_t at = h * kv_positions_ * hd + (start + t) * hd;
        std::copy_n(k_.data() + t * kv_dim + h * hd, hd, kc + at);
        std::copy_n(v_.data() + t * kv_dim + h * hd, hd, vc + at);
      }
    }
    if (auto r = attention(layer, n, start); !r) return std::unexpected(r.error());
    const MatmulJob o[] = {{&b.o, xn_.data()}};
    if (auto r = matmul(o, att_.data(), n); !r) return std::unexpected(r.error());
    // The output projection lands in xn_, then is added to the residual stream x_.
    for (size_t i = 0; i < n * d; ++i) x_[i] += xn_[i];

    for (size_t t = 0; t < n; ++t) {
      rms_norm(x_.data() + t * d, b.ffn_norm.data(), xn_.data() + t * d, d, c.eps);
    }
    const MatmulJob gate_up[] = {{&b.gate, gate_.data()}, {&b.up, up_.data()}};
    if (auto r = matmul(gate_up, xn_.data(), n); !r) return std::unexpected(r.error());
    // SiLU of the gate, g * sigmoid(g), times up; g = 0 gives 0.
    for (size_t i = 0; i < n * c.n_ff; ++i) {
      const float g = gate_[i];
      gate_[i] = g / (1.0f + std::exp(-g)) * up_[i];
    }
    const MatmulJob down[] = {{&b.down, xn_.data()}};
    if (auto r = matmul(down, gate_.data(), n); !r) return std::unexpected(r.error());
    for (size_t i = 0; i < n * d; ++i) x_[i] += xn_[i];
  }
  // cached_ moves only after every layer has written its keys and values.
  cached_ += n;

  // Only the last position's logits are needed.
  rms_norm(x_.data() + (n - 1) * d, output_norm_.data(), xn_.data(), d, c.eps);
  // The returned span views logits_, which the next forward overwrites.
  logits_.resize(output_.rows);
  const MatmulJob out[] = {{&output_, logits_.data()}};
  if (auto r = matmul(out, xn_.data(), 1); !r) return std::unexpected(r.error());
  return std::span<const float>(logits_);
}

}  // namespace quor::explain
