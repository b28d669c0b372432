#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "explain/quant_formats.h"

// The arithmetic inner loops, in one table per instruction set. The scalar table is the
// reference; the AVX2 and AVX-512 tables live in files compiled with their own target flags
// and are chosen at run time from what the processor reports, so the binary runs on any
// x86-64 processor.
namespace quor::explain {

// Most activation rows one weight row is multiplied with at once: a token tile of the prompt.
inline constexpr size_t kTile = 8;

// out[k] = dot(weight row, xs[k]) for k < nx (1 <= nx <= kTile). The activation rows are of
// the type the weight type pairs with: BlockQ8K for Q4_K and Q6_K, BlockQ8A for Q8_0, float
// for F32 and F16. Each out[k] equals the single-row result exactly: tiling never changes a
// value.
using RowDotFn = void (*)(size_t n, const void* w_row, const void* const* xs, size_t nx,
                          float* out);

struct Kernels {
  std::string_view name;  // "scalar", "avx2", "avx512"
  RowDotFn dot_q4k;
  RowDotFn dot_q6k;
  RowDotFn dot_q8_0;
  RowDotFn dot_f16;
  RowDotFn dot_f32;
  // Activation rows for K-quant weights (the same codes as quantize_q8k).
  void (*quantize_q8k)(const float* x, BlockQ8K* out, size_t n);
  // One query head over `positions` cached keys and values (rows `stride` floats apart):
  // out = sum of softmax(scale * q . k_p) * v_p. `scores` is scratch for `positions` floats.
  void (*attend)(const float* q, const float* keys, const float* values, size_t stride,
                 size_t positions, size_t head_dim, float scale, float* scores, float* out);
};

// The table's row product for weights of `type` (a TensorType); null for other types.
RowDotFn row_dot(const Kernels& kernels, uint32_t type);

const Kernels& scalar_kernels();
// Null when this processor lacks the instructions (AVX2+FMA+F16C; AVX-512 F/BW/VL/VNNI).
const Kernels* avx2_kernels();
const Kernels* avx512_kernels();
// The best table this processor runs.
const Kernels& active_kernels();

// Defined in the per-target files; they do not check the processor.
const Kernels& avx2_kernel_table();
const Kernels& avx512_kernel_table();

}  // namespace quor::explain
