/*
 * Converts between f16 and f32, expands packed weight blocks to floats, quantizes f32 activations
 * to 8-bit blocks, and computes reference dot products of a packed weight row with a quantized
 * activation row. Every loop works on whole blocks: n is divided by the block size and a remainder
 * is left alone. The dot products never expand weights; they sum integer products per sub-block,
 * then apply the f16 block scales once, using the activation block sums for weight minimums and
 * offsets.
 */
#include "explain/quant_formats.h"

#include <bit>
#include <cmath>

#include "explain/gguf_reader.h"

namespace quor::explain {

// Rebiases the 5-bit exponent by adding 112 and widens the mantissa by 13 bits: 0x3c00 has
// exponent 15 and mantissa 0, giving (15 + 112) << 23, which is 1.0f.
float f16_to_f32(uint16_t h) {
  const uint32_t sign = static_cast<uint32_t>(h & 0x8000) << 16;
  const uint32_t exponent = (h >> 10) & 0x1f;
  const uint32_t mantissa = h & 0x3ff;
  uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {
      // Subnormal: scale by 2^-24.
      const float value = static_cast<float>(mantissa) * 5.9604644775390625e-8f;
      return (h & 0x8000) ? -value : value;
    }
  } else if (exponent == 31) {
    bits = sign | 0x7f800000 | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  return std::bit_cast<float>(bits);
}

uint16_t f32_to_f16(float f) {
  const uint32_t bits = std::bit_cast<uint32_t>(f);
  const uint16_t sign = static_cast<uint16_t>((bits >> 16) & 0x8000);
  const uint32_t abs = bits & 0x7fffffff;
  if (abs >= 0x7f800000) {  // inf or NaN
    return sign | 0x7c00 | (abs > 0x7f800000 ? 0x200 : 0);
  }
  if (abs >= 0x477ff000) return sign | 0x7c00;  // rounds past the largest f16
  if (abs < 0x38800000) {
    // Result subnormal or zero: round abs * 2^24 to an integer, nearest even.
    const float scaled = std::bit_cast<float>(abs) * 16777216.0f;
    return sign | static_cast<uint16_t>(std::nearbyint(scaled));
  }
  // Adding 0xfff plus the lowest kept bit rounds the 13 dropped mantissa bits to nearest even; a
  // carry out of the mantissa moves into the exponent, and subtracting 0x38000000 removes the same
  // bias of 112 that f16_to_f32 adds.
  const uint32_t rounded = abs + 0xfff + ((abs >> 13) & 1);
  return sign | static_cast<uint16_t>((rounded - 0x38000000) >> 13);
}

// For j below 4 the scale and minimum are the low 6 bits of q[j] and q[j+4]; from j = 4 their low
// 4 bits are a nibble of q[j+4] and their top 2 bits the top of q[j-4] or q[j], so j = 4 gives
// scale (q[8] & 0x0f) | ((q[0] >> 6) << 4).
void unpack_q4k_scales(const uint8_t q[12], uint8_t out[16]) {
  for (int j = 0; j < 8; ++j) {
    if (j < 4) {
      out[j] = q[j] & 63;
      out[8 + j] = q[j + 4] & 63;
    } else {
      out[j] = static_cast<uint8_t>((q[j + 4] & 0x0f) | ((q[j - 4] >> 6) << 4));
      out[8 + j] = static_cast<uint8_t>((q[j + 4] >> 4) | ((q[j] >> 6) << 4));
    }
  }
}

void quantize_q8k(const float* x, BlockQ8K* out, size_t n) {
  for (size_t b = 0; b < n / kQK; ++b, x += kQK) {
    float amax = 0;
    for (size_t i = 0; i < kQK; ++i) amax = std::fmax(amax, std::fabs(x[i]));
    BlockQ8K& block = out[b];
    // The largest magnitude maps to plus or minus 127; an all-zero block gets d 0 and all q 0
    // rather than a division by zero.
    block.d = amax / 127.0f;
    const float inverse = amax > 0 ? 127.0f / amax : 0.0f;
    for (size_t i = 0; i < kQK; ++i) {
      block.qs[i] = static_cast<int8_t>(std::nearbyint(x[i] * inverse));
    }
    // These sums of 16 q let the K-quant dot products fold weight minimums and offsets into one
    // multiply per group.
    for (size_t g = 0; g < kQK / 16; ++g) {
      int sum = 0;
      for (size_t i = 0; i < 16; ++i) sum += block.qs[g * 16 + i];
      block.bsums[g] = static_cast<int16_t>(sum);
    }
  }
}

void quantize_q8a(const float* x, BlockQ8A* out, size_t n) {
  for (size_t b = 0; b < n / kQ8; ++b, x += kQ8) {
    float amax = 0;
    for (size_t i = 0; i < kQ8; ++i) amax = std::fmax(amax, std::fabs(x[i]));
    out[b].d = amax / 127.0f;
    const float inverse = amax > 0 ? 127.0f / amax : 0.0f;
    for (size_t i = 0; i < kQ8; ++i) {
      out[b].qs[i] = static_cast<int8_t>(std::nearbyint(x[i] * inverse));
    }
  }
}

namespace {

void dequantize_q4k(const BlockQ4K* blocks, float* y, size_t n) {
  for (size_t b = 0; b < n / kQK; ++b) {
    const BlockQ4K& block = blocks[b];
    const float d = f16_to_f32(block.d);
    const float dmin = f16_to_f32(block.dmin);
    uint8_t sm[16];
    unpack_q4k_scales(block.scales, sm);
    const uint8_t* q = block.qs;
    for (int c = 0; c < 4; ++c, q += 32) {
      const float d1 = d * sm[2 * c], m1 = dmin * sm[8 + 2 * c];
      const float d2 = d * sm[2 * c + 1], m2 = dmin * sm[8 + 2 * c + 1];
      // Chunk c spans 32 bytes and emits 64 values: the low nibbles as sub-block 2c, then the high
      // nibbles as sub-block 2c+1.
      for (int l = 0; l < 32; ++l) *y++ = d1 * (q[l] & 0x0f) - m1;
      for (int l = 0; l < 32; ++l) *y++ = d2 * (q[l] >> 4) - m2;
    }
  }
}

// The 6-bit value at index i (0..255) of a Q6_K block, without the offset of 32.
int q6k_value(const BlockQ6K& block, int i) {
  // Each half of 128 values uses 64 ql bytes and 32 qh bytes; quarters 0 and 1 take low nibbles, 2
  // and 3 high nibbles, odd quarters from ql[l+32]. i = 200: half 1, quarter 2, l 8, the high
  // nibble of ql[72] and bits 4..5 of qh[40].
  const int half = i / 128, r = i % 128, quarter = r / 32, l = r % 32;
  const uint8_t* ql = block.ql + 64 * half;
  const uint8_t* qh = block.qh + 32 * half;
  const int low = (quarter & 1) ? ql[l + 32] : ql[l];
  const int nibble = (quarter < 2) ? (low & 0x0f) : (low >> 4);
  const int high = (qh[l] >> (2 * quarter)) & 3;
  return nibble | (high << 4);
}

void dequantize_q6k(const BlockQ6K* blocks, float* y, size_t n) {
  for (size_t b = 0; b < n / kQK; ++b) {
    const BlockQ6K& block = blocks[b];
    const float d = f16_to_f32(block.d);
    for (int i = 0; i < static_cast<int>(kQK); ++i) {
      *y++ = d * block.scales[i / 16] * static_cast<float>(q6k_value(block, i) - 32);
    }
  }
}

}  // namespace

void dequantize_row(uint32_t type, const void* row, float* out, size_t n) {
  switch (static_cast<TensorType>(type)) {
    case TensorType::kF32:
      std::memcpy(out, row, n * sizeof(float));
      return;
    case TensorType::kF16: {
      const auto* h = static_cast<const uint16_t*>(row);
      for (size_t i = 0; i < n; ++i) out[i] = f16_to_f32(h[i]);
      return;
    }
    case TensorType::kQ8_0: {
      const auto* blocks = static_cast<const BlockQ8_0*>(row);
      for (size_t b = 0; b < n / kQ8; ++b) {
        const float d = f16_to_f32(blocks[b].d);
        for (size_t i = 0; i < kQ8; ++i) out[b * kQ8 + i] = d * blocks[b].qs[i];
      }
      return;
    }
    case TensorType::kQ4_K:
      dequantize_q4k(static_cast<const BlockQ4K*>(row), out, n);
      return;
    case TensorType::kQ6_K:
      dequantize_q6k(static_cast<const BlockQ6K*>(row), out, n);
      return;
  }
}

float dot_q4k_scalar(size_t n, const BlockQ4K* w, const BlockQ8K* x) {
  float sum = 0;
  for (size_t b = 0; b < n / kQK; ++b) {
    uint8_t sm[16];
    unpack_q4k_scales(w[b].scales, sm);
    int32_t scaled = 0;
    for (int c = 0; c < 4; ++c) {
      int32_t low = 0, high = 0;
      for (int l = 0; l < 32; ++l) {
        // Low nibbles of chunk c pair with activations 64c..64c+31 and high nibbles with
        // 64c+32..64c+63, the order dequantize_q4k writes.
        low += (w[b].qs[32 * c + l] & 0x0f) * x[b].qs[64 * c + l];
        high += (w[b].qs[32 * c + l] >> 4) * x[b].qs[64 * c + 32 + l];
      }
      scaled += low * sm[2 * c] + high * sm[2 * c + 1];
    }
    int32_t mins = 0;
    // Minimum j covers sub-block j, whose 32 activations bsums 2j and 2j+1 add up, so d*scale*q -
    // dmin*min dotted with the activations splits into two integer sums.
    for (int j = 0; j < 8; ++j) mins += sm[8 + j] * (x[b].bsums[2 * j] + x[b].bsums[2 * j + 1]);
    sum += x[b].d * (f16_to_f32(w[b].d) * static_cast<float>(scaled) -
                     f16_to_f32(w[b].dmin) * static_cast<float>(mins));
  }
  return sum;
}

float dot_q6k_scalar(size_t n, const BlockQ6K* w, const BlockQ8K* x) {
  float sum = 0;
  for (size_t b = 0; b < n / kQK; ++b) {
    int32_t scaled = 0, offset = 0;
    for (int g = 0; g < 16; ++g) {
      int32_t group = 0;
      for (int i = 0; i < 16; ++i) group += q6k_value(w[b], g * 16 + i) * x[b].qs[g * 16 + i];
      scaled += group * w[b].scales[g];
      offset += x[b].bsums[g] * w[b].scales[g];
    }
    // Subtracting 32 times each group's activation sum applies the q - 32 offset without touching
    // the 256 products.
    sum += x[b].d * f16_to_f32(w[b].d) * static_cast<float>(scaled - 32 * offset);
  }
  return sum;
}

float dot_q8_0_scalar(size_t n, const BlockQ8_0* w, const BlockQ8A* x) {
  float sum = 0;
  for (size_t b = 0; b < n / kQ8; ++b) {
    int32_t dot = 0;
    for (size_t i = 0; i < kQ8; ++i) dot += w[b].qs[i] * x[b].qs[i];
    sum += x[b].d * f16_to_f32(w[b].d) * static_cast<float>(dot);
  }
  return sum;
}

}  // namespace quor::explain
