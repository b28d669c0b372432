#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

// Block layouts of the weight types the model runs, the 8-bit activation blocks their integer
// dot products use, and the plain scalar arithmetic over them. The scalar functions are the
// reference that the SIMD kernels are checked against.
namespace quor::explain {

inline constexpr size_t kQK = 256;  // values per K-quant super-block
inline constexpr size_t kQ8 = 32;   // values per Q8_0 block

// Q8_0: 32 values, value = d * q.
struct BlockQ8_0 {
  uint16_t d;  // f16
  int8_t qs[kQ8];
};
static_assert(sizeof(BlockQ8_0) == 34);

// Q4_K: 256 values in 8 sub-blocks of 32, each with a 6-bit scale and a 6-bit minimum packed
// into `scales`; value = d * scale_j * q - dmin * min_j, with q a 4-bit nibble. Bytes
// qs[32c .. 32c+31] hold sub-block 2c in their low nibbles and sub-block 2c+1 in their high.
struct BlockQ4K {
  uint16_t d;     // f16
  uint16_t dmin;  // f16
  uint8_t scales[12];
  uint8_t qs[kQK / 2];
};
static_assert(sizeof(BlockQ4K) == 144);

// Q6_K: 256 values in 16 groups of 16 with signed 8-bit scales; value = d * scale_g * (q - 32),
// with q 6 bits: the low 4 in `ql`, the high 2 in `qh`.
struct BlockQ6K {
  uint8_t ql[kQK / 2];
  uint8_t qh[kQK / 4];
  int8_t scales[kQK / 16];
  uint16_t d;  // f16
};
static_assert(sizeof(BlockQ6K) == 210);

// Activations for K-quant weights: 256 values, value = d * q, with the sums of each 16 q.
struct BlockQ8K {
  float d;
  int8_t qs[kQK];
  int16_t bsums[kQK / 16];
};

// Activations for Q8_0 weights: 32 values, value = d * q.
struct BlockQ8A {
  float d;
  int8_t qs[kQ8];
};

float f16_to_f32(uint16_t h);
uint16_t f32_to_f16(float f);  // round to nearest even

// The 6-bit scales and minimums of a Q4_K block: scales in out[0..7], minimums in out[8..15].
void unpack_q4k_scales(const uint8_t packed[12], uint8_t out[16]);

// Quantizes n values (a multiple of the block size) to activation blocks.
void quantize_q8k(const float* x, BlockQ8K* out, size_t n);
void quantize_q8a(const float* x, BlockQ8A* out, size_t n);

// Expands one row of n values of a tensor type (F32, F16, Q8_0, Q4_K, Q6_K) to f32.
void dequantize_row(uint32_t type, const void* row, float* out, size_t n);

// Reference integer dot products of one weight row with one activation row of n values.
float dot_q4k_scalar(size_t n, const BlockQ4K* w, const BlockQ8K* x);
float dot_q6k_scalar(size_t n, const BlockQ6K* w, const BlockQ8K* x);
float dot_q8_0_scalar(size_t n, const BlockQ8_0* w, const BlockQ8A* x);

}  // namespace quor::explain
