// Compiled with -mavx2 -mfma -mf16c; called only after the processor reported them.
#include <immintrin.h>

#include "explain/attention_plain.h"
#include "explain/kernels.h"

namespace quor::explain {
namespace {

// Folds eight 32-bit lanes into one. The high 128 bits are added onto the low, 0x4e swaps the two
// 64-bit halves and 0xb1 swaps neighbouring 32-bit elements, so after the two adds element 0 holds
// the total; additions wrap like any int32 vector add.
inline int32_t hsum_i32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// The same fold for floats: movehl brings elements 2 and 3 onto 0 and 1, and movehdup puts element
// 1 beside element 0 for add_ss. The order of additions differs from a plain loop, so the last
// bits can differ.
inline float hsum_f32(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// The 8 scales (bytes 0..7) and 8 minimums (bytes 8..15) of a Q4_K block.
inline void q4k_scales(const uint8_t* packed, uint32_t out[4]) {
  // Each mask works on four bytes at once. Scales 0..3 and minimums 0..3 are the low six bits of
  // bytes 0..3 and 4..7. Scales 4..7 take the low nibble of bytes 8..11 plus the top two bits of
  // bytes 0..3 as bits 4..5, and minimums 4..7 do the same with the high nibbles and bytes 4..7.
  // Example: byte 0 = 0xC5 and byte 8 = 0x2A give scale 0 = 5 and scale 4 = 0x0A | 0x30 = 58.
  constexpr uint32_t kLow6 = 0x3f3f3f3f, kLow4 = 0x0f0f0f0f, kLow2 = 0x03030303;
  uint32_t u[3];
  std::memcpy(u, packed, 12);
  out[3] = ((u[2] >> 4) & kLow4) | (((u[1] >> 6) & kLow2) << 4);
  out[2] = u[1] & kLow6;
  out[1] = (u[2] & kLow4) | (((u[0] >> 6) & kLow2) << 4);
  out[0] = u[0] & kLow6;
}

template <size_t NX>
void q4k_rows(size_t n, const BlockQ4K* w, const void* const* xs, float* out) {
  // NX is fixed at compile time, so the pointer, sum and accumulator arrays have fixed sizes and
  // the unrolled loops over k can keep them in registers.
  constexpr size_t nx = NX;
  const BlockQ8K* x[NX];
  float sum[NX];
#pragma GCC unroll 8
  for (size_t k = 0; k < nx; ++k) {
    x[k] = static_cast<const BlockQ8K*>(xs[k]);
    sum[k] = 0;
  }
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  // Whole blocks of kQK values only, because the division drops any remainder of n. Each weight
  // block is unpacked once and reused by every activation row.
  for (size_t b = 0; b < n / kQK; ++b) {
    uint32_t packed[4];
    q4k_scales(w[b].scales, packed);
    // sm[0..7] are the scales and sm[8..15] the minimums, read in the little-endian byte order of
    // x86.
    const auto* sm = reinterpret_cast<const uint8_t*>(packed);
    __m256i acc[NX];
#pragma GCC unroll 8
    for (size_t k = 0; k < nx; ++k) acc[k] = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      // 32 bytes carry 64 nibbles. The low nibbles are values 64c..64c+31 and the high ones
      // 64c+32..64c+63, so they meet activation bytes xq and xq+32 and scales 2c and 2c+1.
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qs + 32 * c));
      const __m256i lo = _mm256_and_si256(q, low4);
      // The 16-bit shift pulls in bits from the neighbouring byte, and the 0x0f mask drops them.
      const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(q, 4), low4);
      const __m256i s_lo = _mm256_set1_epi16(sm[2 * c]);
      const __m256i s_hi = _mm256_set1_epi16(sm[2 * c + 1]);
#pragma GCC unroll 8
      for (size_t k = 0; k < nx; ++k) {
        const auto* xq = x[k][b].qs + 64 * c;
        const __m256i x_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq));
        const __m256i x_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(xq + 32));
        // maddubs multiplies unsigned nibbles by signed activations and adds pairs into int16, at
        // most 2*15*128 = 3840 in magnitude, so it never saturates. madd then multiplies by the
        // scale and adds pairs into int32.
        const __m256i p_lo = _mm256_madd_epi16(_mm256_maddubs_epi16(lo, x_lo), s_lo);
        const __m256i p_hi = _mm256_madd_epi16(_mm256_maddubs_epi16(hi, x_hi), s_hi);
        acc[k] = _mm256_add_epi32(acc[k], _mm256_add_epi32(p_lo, p_hi));
      }
    }
    // Minimums: each of the 8 applies to two sums of 16.
    const __m128i mins8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sm + 8));
    const __m256i mins16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mins8, mins8));
    const float d = f16_to_f32(w[b].d), dmin = f16_to_f32(w[b].dmin);
#pragma GCC unroll 8
    for (size_t k = 0; k < nx; ++k) {
      const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[k][b].bsums));
      // mins16 repeats each minimum twice, so madd pairs minimum j with the bsums of values
      // 32j..32j+15 and 32j+16..32j+31, and the fold gives the block's sum of minimum times
      // activation.
      const int32_t mins = hsum_i32(_mm256_madd_epi16(mins16, bsums));
      const int32_t scaled = hsum_i32(acc[k]);
      // Each weight is d*scale*q - dmin*min. Example: scaled 1000, mins 40, d 0.01, dmin 0.5 and
      // x.d 0.1 add 0.1 * (10 - 20) = -1.
      sum[k] += x[k][b].d * (d * static_cast<float>(scaled) - dmin * static_cast<float>(mins));
    }
  }
#pragma GCC unroll 8
  for (size_t k = 0; k < nx; ++k) out[k] = sum[k];
}

// Each count from 1 to 7 gets its own instantiation so that its loops unroll, and the default case
// runs the 8-row version.
void dot_q4k(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
  const auto* w = static_cast<const BlockQ4K*>(w_row);
  switch (nx) {
    case 1:
      return q4k_rows<1>(n, w, xs, out);
    case 2:
      return q4k_rows<2>(n, w, xs, out);
    case 3:
      return q4k_rows<3>(n, w, xs, out);
    case 4:
      return q4k_rows<4>(n, w, xs, out);
    case 5:
      return q4k_rows<5>(n, w, xs, out);
    case 6:
      return q4k_rows<6>(n, w, xs, out);
    case 7:
      return q4k_rows<7>(n, w, xs, out);
    default:
      return q4k_rows<8>(n, w, xs, out);
  }
}

template <size_t NX>
void q6k_rows(size_t n, const BlockQ6K* w, const void* const* xs, float* out) {
  constexpr size_t nx = NX;
  const BlockQ8K* x[NX];
  float sum[NX];
#pragma GCC unroll 8
  for (size_t k = 0; k < nx; ++k) {
    x[k] = static_cast<const BlockQ8K*>(xs[k]);
    sum[k] = 0;
  }
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i bits45 = _mm256_set1_epi8(0x30);
  // Byte g*8 .. g*8+7 of a control picks scale g: two groups per 32 values.
  for (size_t b = 0; b < n / kQK; ++b) {
    // The 16 signed scales, one per 16 values, which serve below as a shuffle table.
    const __m128i scales = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].scales));
    __m256i acc[NX];
#pragma GCC unroll 8
    for (size_t k = 0; k < nx; ++k) acc[k] = _mm256_setzero_si256();
#pragma GCC unroll 4
    for (int h = 0; h < 2; ++h) {
      const uint8_t* ql = w[b].ql + 64 * h;
      const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
      const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
      const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qh + 32 * h));
      // v[j] holds values 128h+32j..128h+32j+31, each 0..63. The low four bits come from ql0 or
      // ql1 (low nibbles for j 0 and 1, high for j 2 and 3) and bits 4..5 from qh bit pairs 0..1,
      // 2..3, 4..5 and 6..7. The 0x0f and 0x30 masks drop bits that the 16-bit shifts pull across
      // bytes.
      const __m256i v[4] = {
          _mm256_or_si256(_mm256_and_si256(ql0, low4),
                          _mm256_and_si256(_mm256_slli_epi16(qh, 4), bits45)),
          _mm256_or_si256(_mm256_and_si256(ql1, low4),
                          _mm256_and_si256(_mm256_slli_epi16(qh, 2), bits45)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4),
                          _mm256_and_si256(qh, bits45)),
          _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4),
                          _mm256_and_si256(_mm256_srli_epi16(qh, 2), bits45)),
      };
#pragma GCC unroll 4
      for (int quarter = 0; quarter < 4; ++quarter) {
        // Groups 8h + 2*quarter and the next one, each scale repeated 8 times as i16.
        const int g = 8 * h + 2 * quarter;
        // Example: h = 1 and quarter = 3 give g = 14, so values 224..255 use scales 14 and 15. The
        // first eight int16 pair sums from maddubs cover values 0..15 and meet scale g.
        const __m128i control = _mm_setr_epi8(g, g, g, g, g, g, g, g, g + 1, g + 1, g + 1, g + 1,
                                              g + 1, g + 1, g + 1, g + 1);
        const __m256i s16 = _mm256_cvtepi8_epi16(_mm_shuffle_epi8(scales, control));
#pragma GCC unroll 8
        for (size_t k = 0; k < nx; ++k) {
          const __m256i xv = _mm256_loadu_si256(
              reinterpret_cast<const __m256i*>(x[k][b].qs + 128 * h + 32 * quarter));
          // Values of at most 63 keep each pair sum within 2*63*128 = 16128, so maddubs does not
          // saturate.
          acc[k] = _mm256_add_epi32(acc[k],
                                    _mm256_madd_epi16(_mm256_maddubs_epi16(v[quarter], xv), s16));
        }
      }
    }
    // The stored values carry an offset of 32, so the sum of scale*(q-32)*x equals scaled minus 32
    // times the sum of scale times bsum; madd over the 16 scales and 16 bsums gives that sum.
    const __m256i s16 = _mm256_cvtepi8_epi16(scales);
    const float d = f16_to_f32(w[b].d);
#pragma GCC unroll 8
    for (size_t k = 0; k < nx; ++k) {
      const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[k][b].bsums));
      const int32_t offset = hsum_i32(_mm256_madd_epi16(s16, bsums));
      const int32_t scaled = hsum_i32(acc[k]);
      // Example: scaled 5000, offset 100, d 0.002 and x.d 0.05 add 0.05 * 0.002 * 1800 = 0.18.
      sum[k] += x[k][b].d * d * static_cast<float>(scaled - 32 * offset);
    }
  }
#pragma GCC unroll 8
  for (size_t k = 0; k < nx; ++k) out[k] = sum[k];
}

void dot_q6k(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
  const auto* w = static_cast<const BlockQ6K*>(w_row);
  switch (nx) {
    case 1:
      return q6k_rows<1>(n, w, xs, out);
    case 2:
      return q6k_rows<2>(n, w, xs, out);
    case 3:
      return q6k_rows<3>(n, w, xs, out);
    case 4:
      return q6k_rows<4>(n, w, xs, out);
    case 5:
      return q6k_rows<5>(n, w, xs, out);
    case 6:
      return q6k_rows<6>(n, w, xs, out);
    case 7:
      return q6k_rows<7>(n, w, xs, out);
    default:
      return q6k_rows<8>(n, w, xs, out);
  }
}

}  // namespace

namespace detail {

// One activation row at a time, reading the weight row again for each. Each block is 32 signed
// bytes with its own half-precision scale, and its integer dot product is scaled by both blocks'
// scales into eight float lanes.
void dot_q8_0_avx2(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
  const auto* w = static_cast<const BlockQ8_0*>(w_row);
  const __m256i ones = _mm256_set1_epi16(1);
  for (size_t k = 0; k < nx; ++k) {
    const auto* x = static_cast<const BlockQ8A*>(xs[k]);
    __m256 sums = _mm256_setzero_ps();
    for (size_t b = 0; b < n / kQ8; ++b) {
      const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qs));
      const __m256i xv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[b].qs));
      // |w| times x with w's sign: an unsigned-by-signed product without losing the sign.
      const __m256i p = _mm256_maddubs_epi16(_mm256_sign_epi8(wv, wv), _mm256_sign_epi8(xv, wv));
      // Adding neighbouring int16 products leaves eight int32 sums of four products each.
      const __m256 dot = _mm256_cvtepi32_ps(_mm256_madd_epi16(p, ones));
      sums = _mm256_fmadd_ps(dot, _mm256_set1_ps(x[b].d * _cvtsh_ss(w[b].d)), sums);
    }
    out[k] = hsum_f32(sums);
  }
}

void dot_f16_avx2(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
  const auto* h = static_cast<const uint16_t*>(w_row);
#pragma GCC unroll 8
  for (size_t k = 0; k < nx; ++k) {
    const auto* x = static_cast<const float*>(xs[k]);
    __m256 acc = _mm256_setzero_ps();
    size_t i = 0;
    // Eight half-precision weights per step, with the rest in the scalar loop. Example: n = 21
    // takes two vector steps and five scalar products.
    for (; i + 8 <= n; i += 8) {
      const __m256 wv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)));
      acc = _mm256_fmadd_ps(wv, _mm256_loadu_ps(x + i), acc);
    }
    float sum = hsum_f32(acc);
    for (; i < n; ++i) sum += f16_to_f32(h[i]) * x[i];
    out[k] = sum;
  }
}

void dot_f32_avx2(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
#pragma GCC unroll 8
  for (size_t k = 0; k < nx; ++k) {
    const auto* w = static_cast<const float*>(w_row);
    const auto* x = static_cast<const float*>(xs[k]);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    size_t i = 0;
    // Two independent accumulators take 16 values per step, so consecutive FMAs do not depend on
    // each other. Example: n = 40 takes two steps and 8 scalar products.
    for (; i + 16 <= n; i += 16) {
      acc0 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i), _mm256_loadu_ps(x + i), acc0);
      acc1 = _mm256_fmadd_ps(_mm256_loadu_ps(w + i + 8), _mm256_loadu_ps(x + i + 8), acc1);
    }
    float sum = hsum_f32(_mm256_add_ps(acc0, acc1));
    for (; i < n; ++i) sum += w[i] * x[i];
    out[k] = sum;
  }
}

}  // namespace detail

const Kernels& avx2_kernel_table() {
  // Built on the first call and returned by reference on every call. Entries bind by position, so
  // their order has to follow the members of Kernels.
  static const Kernels table = {"avx2",
                                dot_q4k,
                                dot_q6k,
                                detail::dot_q8_0_avx2,
                                detail::dot_f16_avx2,
                                detail::dot_f32_avx2,
                                quantize_q8k,
                                detail::attend_plain};
  return table;
}

}  // namespace quor::explain
