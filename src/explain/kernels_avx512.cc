// Compiled with -mavx512f -mavx512bw -mavx512vl -mavx512vnni plus the AVX2 flags; called only
// after the processor reported them.
#include <immintrin.h>

#include "explain/kernels.h"

namespace quor::explain {
namespace detail {
// Shared with the AVX2 table: these gain nothing from wider registers at the sizes used.
void dot_q8_0_avx2(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out);
}  // namespace detail

namespace {

inline void q4k_scales(const uint8_t* packed, uint32_t out[4]) {
  constexpr uint32_t kLow6 = 0x3f3f3f3f, kLow4 = 0x0f0f0f0f, kLow2 = 0x03030303;
  uint32_t u[3];
  std::memcpy(u, packed, 12);
  out[3] = ((u[2] >> 4) & kLow4) | (((u[1] >> 6) & kLow2) << 4);
  out[2] = u[1] & kLow6;
  out[1] = (u[2] & kLow4) | (((u[0] >> 6) & kLow2) << 4);
  out[0] = u[0] & kLow6;
}

inline int32_t hsum_i32(__m256i v) {
  __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4e));
  s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xb1));
  return _mm_cvtsi128_si32(s);
}

inline __m512i join(__m256i low, __m256i high) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(low), high, 1);
}

void dot_q4k(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
  const auto* w = static_cast<const BlockQ4K*>(w_row);
  const BlockQ8K* x[kTile];
  float sum[kTile];
  for (size_t k = 0; k < nx; ++k) {
    x[k] = static_cast<const BlockQ8K*>(xs[k]);
    sum[k] = 0;
  }
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  for (size_t b = 0; b < n / kQK; ++b) {
    uint32_t packed[4];
    q4k_scales(w[b].scales, packed);
    const auto* sm = reinterpret_cast<const uint8_t*>(packed);
    __m512i acc[kTile];
    for (size_t k = 0; k < nx; ++k) acc[k] = _mm512_setzero_si512();
    for (int c = 0; c < 4; ++c) {
      const __m256i q = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(w[b].qs + 32 * c));
      // Values 64c .. 64c+63 in order: the low nibbles, then the high ones.
      const __m512i v =
          join(_mm256_and_si256(q, low4), _mm256_and_si256(_mm256_srli_epi16(q, 4), low4));
      const __m512i scale = join(_mm256_set1_epi16(sm[2 * c]), _mm256_set1_epi16(sm[2 * c + 1]));
      for (size_t k = 0; k < nx; ++k) {
        const __m512i xv = _mm512_loadu_si512(x[k][b].qs + 64 * c);
        acc[k] = _mm512_add_epi32(acc[k], _mm512_madd_epi16(_mm512_maddubs_epi16(v, xv), scale));
      }
    }
    const __m128i mins8 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(sm + 8));
    const __m256i mins16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(mins8, mins8));
    const float d = f16_to_f32(w[b].d), dmin = f16_to_f32(w[b].dmin);
    for (size_t k = 0; k < nx; ++k) {
      const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[k][b].bsums));
      const int32_t mins = hsum_i32(_mm256_madd_epi16(mins16, bsums));
      const int32_t scaled = _mm512_reduce_add_epi32(acc[k]);
      sum[k] += x[k][b].d * (d * static_cast<float>(scaled) - dmin * static_cast<float>(mins));
    }
  }
  for (size_t k = 0; k < nx; ++k) out[k] = sum[k];
}

void dot_q6k(size_t n, const void* w_row, const void* const* xs, size_t nx, float* out) {
  const auto* w = static_cast<const BlockQ6K*>(w_row);
  const BlockQ8K* x[kTile];
  float sum[kTile];
  for (size_t k = 0; k < nx; ++k) {
    x[k] = static_cast<const BlockQ8K*>(xs[k]);
    sum[k] = 0;
  }
  const __m256i low4 = _mm256_set1_epi8(0x0f);
  const __m256i bits45 = _mm256_set1_epi8(0x30);
  for (size_t b = 0; b < n / kQK; ++b) {
    const __m128i scales = _mm_loadu_si128(reinterpret_cast<const __m128i*>(w[b].scales));
    const __m256i scales2 = _mm256_broadcastsi128_si256(scales);
    __m512i acc[kTile];
    for (size_t k = 0; k < nx; ++k) acc[k] = _mm512_setzero_si512();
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
      for (int part = 0; part < 2; ++part) {
        // Four groups of 16 values, each scale repeated for its 8 pair sums.
        const char g = static_cast<char>(8 * h + 4 * part);
        const __m256i control =
            _mm256_setr_epi8(g, g, g, g, g, g, g, g, g + 1, g + 1, g + 1, g + 1, g + 1, g + 1,
                             g + 1, g + 1, g + 2, g + 2, g + 2, g + 2, g + 2, g + 2, g + 2, g + 2,
                             g + 3, g + 3, g + 3, g + 3, g + 3, g + 3, g + 3, g + 3);
        const __m512i s16 = _mm512_cvtepi8_epi16(_mm256_shuffle_epi8(scales2, control));
        for (size_t k = 0; k < nx; ++k) {
          const __m512i xv = _mm512_loadu_si512(x[k][b].qs + 128 * h + 64 * part);
          acc[k] =
              _mm512_add_epi32(acc[k], _mm512_madd_epi16(_mm512_maddubs_epi16(v[part], xv), s16));
        }
      }
    }
    const __m256i s16 = _mm256_cvtepi8_epi16(scales);
    const float d = f16_to_f32(w[b].d);
    for (size_t k = 0; k < nx; ++k) {
      const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x[k][b].bsums));
      const int32_t offset = hsum_i32(_mm256_madd_epi16(s16, bsums));
      const int32_t scaled = _mm512_reduce_add_epi32(acc[k]);
      sum[k] += x[k][b].d * d * static_cast<float>(scaled - 32 * offset);
    }
  }
  for (size_t k = 0; k < nx; ++k) out[k] = sum[k];
}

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
    for (; i + 16 <= n; i += 16) {
      const __m512 wv =
          _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(h + i)));
      acc = _mm512_fmadd_ps(wv, _mm512_loadu_ps(x + i), acc);
    }
    float sum = _mm512_reduce_add_ps(acc);
    for (; i < n; ++i) sum += f16_to_f32(h[i]) * x[i];
    out[k] = sum;
  }
}

void axpy(float a, const float* x, float* y, size_t n) {
  const __m512 av = _mm512_set1_ps(a);
  size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    _mm512_storeu_ps(y + i, _mm512_fmadd_ps(av, _mm512_loadu_ps(x + i), _mm512_loadu_ps(y + i)));
  }
  for (; i < n; ++i) y[i] += a * x[i];
}

}  // namespace

const Kernels& avx512_kernel_table() {
  static const Kernels table = {"avx512", dot_q4k, dot_q6k, detail::dot_q8_0_avx2,
                                dot_f16,  dot_f32, dot,     axpy};
  return table;
}

}  // namespace quor::explain
