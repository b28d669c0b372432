// Compiled with -mavx512f -mavx512bw -mavx512vl -mavx512vnni plus the AVX2 flags; called only
// after the processor reported them.
#include <immintrin.h>

#include <cmath>

#include "explain/attention_plain.h"
#include "explain/kernels.h"

namespace quor::explain {
namespace detail {
// Shared with the AVX2 table: these gain nothing from wider registers at the sizes used.
void dot_q8_0_avx2(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out);
}  // namespace detail

namespace {

// The same unpacking as in the AVX2 kernels: sixteen 6-bit scales and minimums from 12 bytes.
inline void q4k_scales(const uint8_t* packed, uint32_t out[4]) {
  constexpr uint32_t kLow6 = 0x3f3f3f3f, kLow4 = 0x0f0f0f0f, kLow2 = 0x03030303;
  uint32_t u[3];
  std::memcpy(u, packed, 12);
  out[3] = ((u[2] >> 4) & kLow4) | (((u[1] >> 6) & kLow2) << 4);
  out[2] = u[1] & kLow6;
  out[1] = (u[2] & kLow4) | (((u[0] >> 6) & kLow2) << 4);
  out[0] = u[0] & kLow6;
}

// High 128 bits onto low, then 64-bit halves and neighbouring elements swapped and added, leaving
// the total in element 0.
inline int32_t hsum_i32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

// low fills bits 0..255 and high bits 256..511, so the 64 bytes follow the two halves in order.
inline __m512i join(__m256i low, __m256i high) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

inline float hsum_f32(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// Hardware conversion of one half-precision value to float.
inline float half(uint16_t h) { return _cvtsh_ss(h); }

// NX activation rows at once, with every loop over them unrolled so that the accumulators stay
// in registers. Integer sums per super-block, then scaled into float accumulators.
template <size_t NX>
void q4k_rows(size_t n, const BlockQ4K* w, const void* const* xs, float* out) {
  const BlockQ8K* x[NX];
  // Float sums stay 16-lane vectors across all blocks and are reduced once per row at the end.
  __m512 sums[NX];
#pragma GCC unroll 8
  for (size_t k = 0; k < NX; ++k) {
    x[k] = static_cast<const BlockQ8K*>(xs[k]);
    sums[k] = _mm512_setzero_ps();
  }
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  for (size_t b = 0; b < n / kQK; ++b) {
    uint32_t packed[4];
    q4k_scales(w[b].scales, packed);
    const auto* sm = reinterpret_cast<const uint8_t*>(packed);
    __m512i acc[NX];
#pragma GCC unroll 8
    for (size_t k = 0; k < NX; ++k) acc[k] = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int c = 0; c < 4; ++c) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qs + 32 * c));
      // Values 64c .. 64c+63 in order: the low nibbles, then the high ones.
      const __m512i v =
          join(_mm256_and_si256(q, low4), _mm256_and_si256(_mm256_srli_epi16(q, 4), low4));
      // The low half meets the 32 low-nibble values and the high half the 32 high-nibble ones,
      // each as int16 for the VNNI step.
      const __m512i scale = join(_mm256_set1_epi16(sm[2 * c]), _mm256_set1_epi16(sm[2 * c + 1]));
#pragma GCC unroll 8
      for (size_t k = 0; k < NX; ++k) {
        // 64 activation bytes in the same order as v.
        const __m512i xv = _mm512_loadu_si512(x[k][b].qs + 64 * c);
        // Pair sums of nibble times activation, then scaled and added in one VNNI step.
        acc[k] = _mm512_dpwssd_epi32(acc[k], _mm512_maddubs_epi16(v, xv), scale);
      }
    }
    // Minimums: each of the 8 applies to two sums of 16.
    const __m128i mins8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sm + 8));
    // Each minimum doubled and widened, so madd pairs minimum j with the two bsums of its 32
    // values.
    const __m256i mins16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mins8, mins8));
    const float d = half(w[b].d), dmin = half(w[b].dmin);
#pragma GCC unroll 8
    for (size_t k = 0; k < NX; ++k) {
      const float dx = x[k][b].d;
      const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[k][b].bsums));
      const __m256 mins = _mm256_cvtepi32_ps(_mm256_madd_epi16(mins16, bsums));
      sums[k] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[k]), _mm512_set1_ps(d * dx), sums[k]);
      // mins fills eight float lanes. Zero extension leaves the upper eight unchanged when dmin*dx
      // times mins is subtracted.
      sums[k] = _mm512_fnmadd_ps(_mm512_zextps256_ps512(mins), _mm512_set1_ps(dmin * dx), sums[k]);
    }
  }
#pragma GCC unroll 8
  // One horizontal sum per row, written in the order of xs.
  for (size_t k = 0; k < NX; ++k) out[k] = _mm512_reduce_add_ps(sums[k]);
}

template <size_t NX>
void q6k_rows(size_t n, const BlockQ6K* w, const void* const* xs, float* out) {
  const BlockQ8K* x[NX];
  __m512 sums[NX];
#pragma GCC unroll 8
  for (size_t k = 0; k < NX; ++k) {
    x[k] = static_cast<const BlockQ8K*>(xs[k]);
    sums[k] = _mm512_setzero_ps();
  }
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i bits45 = _mm256_set1_epi8(0x30);
  for (size_t b = 0; b < n / kQK; ++b) {
    const __m128i scales = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].scales));
    // A 256-bit byte shuffle looks up only within each 128-bit lane, so the 16 scales are copied
    // into both lanes and control bytes 16..31 reach all of them too.
    const __m256i scales2 = _mm256_broadcastsi128_si256(scales);
    __m512i acc[NX];
#pragma GCC unroll 8
    for (size_t k = 0; k < NX; ++k) acc[k] = _mm512_setzero_si512();
#pragma GCC unroll 4
    for (int h = 0; h < 2; ++h) {
      const uint8_t* ql = w[b].ql + 64 * h;
      const __m256i ql0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql));
      const __m256i ql1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ql + 32));
      const __m256i qh = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qh + 32 * h));
      // Values 128h + 0..63 and 128h + 64..127, in order.
      const __m512i v[2] = {
          join(_mm256_or_si256(_mm256_and_si256(ql0, low4),
                               _mm256_and_si256(_mm256_slli_epi16(qh, 4), bits45)),
               _mm256_or_si256(_mm256_and_si256(ql1, low4),
                               _mm256_and_si256(_mm256_slli_epi16(qh, 2), bits45))),
          join(_mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql0, 4), low4),
                               _mm256_and_si256(qh, bits45)),
               _mm256_or_si256(_mm256_and_si256(_mm256_srli_epi16(ql1, 4), low4),
                               _mm256_and_si256(_mm256_srli_epi16(qh, 2), bits45))),
      };
#pragma GCC unroll 4
      for (int part = 0; part < 2; ++part) {
        // Four groups of 16 values, each scale repeated for its 8 pair sums.
        const char g = static_cast<char>(8 * h + 4 * part);
        const __m256i control =
            _mm256_setr_epi8(g, g, g, g, g, g, g, g, g + 1, g + 1, g + 1, g + 1, g + 1, g + 1,
                             g + 1, g + 1, g + 2, g + 2, g + 2, g + 2, g + 2, g + 2, g + 2, g + 2,
                             g + 3, g + 3, g + 3, g + 3, g + 3, g + 3, g + 3, g + 3);
        // Sign extension keeps negative scales negative across the 32 int16 lanes.
        const __m512i s16 = _mm512_cvtepi8_epi16(_mm256_shuffle_epi8(scales2, control));
#pragma GCC unroll 8
        for (size_t k = 0; k < NX; ++k) {
          const __m512i xv = _mm512_loadu_si512(x[k][b].qs + 128 * h + 64 * part);
          // Values 0..63 keep each pair sum within int16, and dpwssd multiplies by the scale and
          // adds into int32.
          acc[k] = _mm512_dpwssd_epi32(acc[k], _mm512_maddubs_epi16(v[part], xv), s16);
        }
      }
    }
    const __m256i s16 = _mm256_cvtepi8_epi16(scales);
    const float d = half(w[b].d);
#pragma GCC unroll 8
    for (size_t k = 0; k < NX; ++k) {
      const float ddx = d * x[k][b].d;
      sums[k] = _mm512_fmadd_ps(_mm512_cvtepi32_ps(acc[k]), _mm512_set1_ps(ddx), sums[k]);
      const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[k][b].bsums));
      // This removes the offset of 32 in the stored values: the sum of scale times bsum, times
      // 32*ddx, comes off the same float lanes.
      const __m256 offset = _mm256_cvtepi32_ps(_mm256_madd_epi16(s16, bsums));
      sums[k] =
          _mm512_fnmadd_ps(_mm512_zextps256_ps512(offset), _mm512_set1_ps(32.0f * ddx), sums[k]);
    }
  }
#pragma GCC unroll 8
  for (size_t k = 0; k < NX; ++k) out[k] = _mm512_reduce_add_ps(sums[k]);
}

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

// Two 16-lane accumulators take 32 values per step, then at most one 16-value step and a scalar
// tail. Example: n = 50 runs one 32-step, one 16-step and two scalar products.
float dot(const float* a, const float* b, size_t n) {
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
    acc1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), acc1);
  }
  for (; i + 16 <= n; i += 16) {
    acc0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), acc0);
  }
  float sum = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
  for (; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

void quantize_q8k_avx512(const float* x, BlockQ8K* out, size_t n) {
  // One block of kQK floats per iteration, in steps of 16; a remainder of n below kQK is not
  // quantized.
  for (size_t b = 0; b < n / kQK; ++b, x += kQK) {
    __m512 amax = _mm512_setzero_ps();
    for (size_t i = 0; i < kQK; i += 16) {
      amax = _mm512_max_ps(amax, _mm512_abs_ps(_mm512_loadu_ps(x + i)));
    }
    const float max = _mm512_reduce_max_ps(amax);
    BlockQ8K& block = out[b];
    // d maps code 127 back to the largest magnitude. An all-zero block gets d = 0 and inverse 0,
    // so there is no division by zero and every code is 0.
    block.d = max / 127.0f;
    const __m512 inverse = _mm512_set1_ps(max > 0 ? 127.0f / max : 0.0f);
    for (size_t g = 0; g < kQK / 16; ++g) {
      // Rounded to nearest even, as the scalar code's nearbyint.
      const __m512i q = _mm512_cvtps_epi32(_mm512_mul_ps(_mm512_loadu_ps(x + 16 * g), inverse));
      // The 16 codes are narrowed with signed saturation to bytes.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(block.qs + 16 * g), _mm512_cvtsepi32_epi8(q));
      // No |x| exceeds max, so each code is at most 127 in magnitude and the sum of 16 stays
      // within ±2032 for int16.
      block.bsums[g] = static_cast<int16_t>(_mm512_reduce_add_epi32(q));
    }
  }
}

// e^x for x <= 0: 2^n * 2^f with |f| <= 1/2 and a degree-7 polynomial (relative error < 1e-8).
inline __m512 exp_nonpositive(__m512 x) {
  // Inputs below -87 give the result for -87, which bounds n for scalef.
  x = _mm512_max_ps(x, _mm512_set1_ps(-87.0f));
  // e^x = 2^t. n is t rounded to nearest and f = t - n.
  const __m512 t = _mm512_mul_ps(x, _mm512_set1_ps(1.44269504088896341f));
  const __m512 n = _mm512_roundscale_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  const __m512 f = _mm512_sub_ps(t, n);
  // Horner evaluation of the polynomial for 2^f, after which scalef multiplies by 2^n. Example: x
  // = -1 gives t ≈ -1.4427, n = -1, f ≈ -0.4427, 2^f ≈ 0.7358 and a result ≈ 0.3679.
  __m512 p = _mm512_set1_ps(1.525273380405984e-05f);
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.5403530393381608e-04f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.3333558146428443e-03f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(9.618129107628477e-03f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(5.550410866482158e-02f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(2.402265069591007e-01f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(6.931471805599453e-01f));
  p = _mm512_fmadd_ps(p, f, _mm512_set1_ps(1.0f));
  return _mm512_scalef_ps(p, n);
}

// Head sizes of C * 16 values, with the query and the output held in registers.
template <size_t C>
void attend_chunks(const float* q, const float* keys, const float* values, size_t stride,
                   size_t positions, float scale, float* scores, float* out) {
  __m512 qv[C];
#pragma GCC unroll 16
  // The query is loaded once into C vectors and reused for every key and position.
  for (size_t c = 0; c < C; ++c) qv[c] = _mm512_loadu_ps(q + 16 * c);
  float max = -INFINITY;
  // First pass: the scaled dot product with each key row, rows stride floats apart, stored in
  // scores together with the running maximum.
  for (size_t p = 0; p < positions; ++p) {
    const float* k = keys + p * stride;
    __m512 acc = _mm512_mul_ps(qv[0], _mm512_loadu_ps(k));
#pragma GCC unroll 16
    for (size_t c = 1; c < C; ++c) acc = _mm512_fmadd_ps(qv[c], _mm512_loadu_ps(k + 16 * c), acc);
    scores[p] = _mm512_reduce_add_ps(acc) * scale;
    max = scores[p] > max ? scores[p] : max;
  }
  // Subtracting the maximum keeps every exponent argument at or below zero, as exp_nonpositive
  // requires, and makes the largest weight exactly 1.
  const __m512 top = _mm512_set1_ps(max);
  __m512 sums = _mm512_setzero_ps();
  size_t p = 0;
  for (; p + 16 <= positions; p += 16) {
    const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_loadu_ps(scores + p), top));
    _mm512_storeu_ps(scores + p, e);
    sums = _mm512_add_ps(sums, e);
  }
  if (p < positions) {
    // The last 1..15 positions, so the shift stays below 16. Example: positions = 20 leaves 4 and
    // mask 0xF. The masked load reads nothing past the end, and maskz_mov zeroes the other lanes,
    // whose exp(0 - max) would otherwise enter the sum.
    const __mmask16 mask = static_cast<__mmask16>((1u << (positions - p)) - 1);
    const __m512 e = exp_nonpositive(_mm512_sub_ps(_mm512_maskz_loadu_ps(mask, scores + p), top));
    _mm512_mask_storeu_ps(scores + p, mask, e);
    sums = _mm512_add_ps(sums, _mm512_maskz_mov_ps(mask, e));
  }
  // A single reciprocal. The weights in scores stay unnormalized, and the outputs are multiplied
  // by it at the end.
  const float inverse = 1.0f / _mm512_reduce_add_ps(sums);
  __m512 o[C];
#pragma GCC unroll 16
  for (size_t c = 0; c < C; ++c) o[c] = _mm512_setzero_ps();
  // The output adds each value row times its weight, C vectors per row.
  for (size_t i = 0; i < positions; ++i) {
    const __m512 w = _mm512_set1_ps(scores[i]);
    const float* v = values + i * stride;
#pragma GCC unroll 16
    for (size_t c = 0; c < C; ++c) o[c] = _mm512_fmadd_ps(w, _mm512_loadu_ps(v + 16 * c), o[c]);
  }
  const __m512 inv = _mm512_set1_ps(inverse);
#pragma GCC unroll 16
  for (size_t c = 0; c < C; ++c) _mm512_storeu_ps(out + 16 * c, _mm512_mul_ps(o[c], inv));
}

void attend(const float* q, const float* keys, const float* values, size_t stride, size_t positions,
            size_t head_dim, float scale, float* scores, float* out) {
  // Head sizes 64, 128 and 256 take 4, 8 and 16 vectors; any other size goes to
  // detail::attend_plain.
  switch (head_dim) {
    case 64:
      return attend_chunks<4>(q, keys, values, stride, positions, scale, scores, out);
    case 128:
      return attend_chunks<8>(q, keys, values, stride, positions, scale, scores, out);
    case 256:
      return attend_chunks<16>(q, keys, values, stride, positions, scale, scores, out);
    default:
      return detail::attend_plain(q, keys, values, stride, positions, head_dim, scale, scores, out);
  }
}

void dot_f32(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
  for (size_t k = 0; k < nx; ++k) {
    out[k] = dot(static_cast<const float*>(w_row), static_cast<const float*>(xs[k]), n);
  }
}

void dot_f16(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
  const auto* h = static_cast<const uint16_t*>(w_row);
  for (size_t k = 0; k < nx; ++k) {
    const auto* x = static_cast<const float*>(xs[k]);
    __m512 acc = _mm512_setzero_ps();
    size_t i = 0;
    // Sixteen half-precision weights per step, with the n % 16 tail converted one at a time.
    for (; i + 16 <= n; i += 16) {
      const __m512 wv =
          _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i)));
      acc = _mm512_fmadd_ps(wv, _mm512_loadu_ps(x + i), acc);
    }
    float sum = _mm512_reduce_add_ps(acc);
    for (; i < n; ++i) sum += half(h[i]) * x[i];
    out[k] = sum;
  }
}

}  // namespace

const Kernels& avx512_kernel_table() {
  // Built once and returned by reference. Entries bind by position in Kernels' member order, and
  // the q8_0 entry reuses the AVX2 kernel.
  static const Kernels table = {
      "avx512", dot_q4k, dot_q6k, detail::dot_q8_0_avx2, dot_f16, dot_f32, quantize_q8k_avx512,
      attend};
  return table;
}

}  // namespace quor::explain
