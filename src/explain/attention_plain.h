#pragma once

#include <cmath>
#include <cstddef>

// Attention of one query head over the cached positions, in plain C++: the reference for the
// SIMD versions, and the code the AVX2 file compiles with its own flags.
namespace quor::explain::detail {

inline float dot_plain8(const float* a, const float* b, size_t n) {
  float acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
  }
  for (; i < n; ++i) acc[0] += a[i] * b[i];
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

// out = sum over p < positions of softmax_p(scale * q . k_p) * v_p, where k_p and v_p start at
// keys + p * stride and values + p * stride. `scores` holds `positions` floats of scratch.
inline void attend_plain(const float* q, const float* keys, const float* values, size_t stride,
                         size_t positions, size_t head_dim, float scale, float* scores,
                         float* out) {
  float max = -INFINITY;
  for (size_t p = 0; p < positions; ++p) {
    scores[p] = dot_plain8(q, keys + p * stride, head_dim) * scale;
    max = scores[p] > max ? scores[p] : max;
  }
  float sum = 0;
  for (size_t p = 0; p < positions; ++p) {
    scores[p] = std::exp(scores[p] - max);
    sum += scores[p];
  }
  for (size_t i = 0; i < head_dim; ++i) out[i] = 0;
  for (size_t p = 0; p < positions; ++p) {
    const float w = scores[p] / sum;
    const float* v = values + p * stride;
    for (size_t i = 0; i < head_dim; ++i) out[i] += w * v[i];
  }
}

}  // namespace quor::explain::detail
