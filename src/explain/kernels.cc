/*
 * Builds the scalar kernel table and picks, once per process, which table the program runs with.
 * The scalar row products call a single-row dot function once for each activation row, so a tile
 * gives the same values as separate calls. avx2_kernels and avx512_kernels check processor
 * features before handing out the per-target tables, and active_kernels tries AVX-512, then AVX2,
 * then scalar. row_dot maps a tensor type number to the matching entry of a given table.
 */
#include "explain/kernels.h"

#include "explain/attention_plain.h"
#include "explain/gguf_reader.h"

namespace quor::explain {
namespace {

// The same weight row is paired with every activation row; n passes through unchanged.
void dot_q4k(size_t n, const void* w, const void* const* xs, size_t nx, float* out) {
  for (size_t k = 0; k < nx; ++k) {
    out[k] =
        dot_q4k_scalar(n, static_cast<const BlockQ4K*>(w), static_cast<const BlockQ8K*>(xs[k]));
  }
}

void dot_q6k(size_t n, const void* w, const void* const* xs, size_t nx, float* out) {
  for (size_t k = 0; k < nx; ++k) {
    out[k] =
        dot_q6k_scalar(n, static_cast<const BlockQ6K*>(w), static_cast<const BlockQ8K*>(xs[k]));
  }
}

void dot_q8_0(size_t n, const void* w, const void* const* xs, size_t nx, float* out) {
  for (size_t k = 0; k < nx; ++k) {
    out[k] =
        dot_q8_0_scalar(n, static_cast<const BlockQ8_0*>(w), static_cast<const BlockQ8A*>(xs[k]));
  }
}

// F32 and F16 rows: eight running sums, added pairwise at the end.
template <class Load>
float dot_plain(size_t n, Load load, const float* x) {
  // Eight separate sums, with leftovers past the last multiple of 8 all going to acc[0]; for n =
  // 19, two passes cover elements 0 to 15 and elements 16 to 18 go to acc[0].
  float acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    for (size_t j = 0; j < 8; ++j) acc[j] += load(i + j) * x[i + j];
  }
  for (; i < n; ++i) acc[0] += load(i) * x[i];
  // The pairing is fixed, so the rounding of the result depends only on n and the inputs.
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

void dot_f16(size_t n, const void* w, const void* const* xs, size_t nx, float* out) {
  const auto* h = static_cast<const uint16_t*>(w);
  for (size_t k = 0; k < nx; ++k) {
    out[k] = dot_plain(
        n, [h](size_t i) { return f16_to_f32(h[i]); }, static_cast<const float*>(xs[k]));
  }
}

void dot_f32(size_t n, const void* w, const void* const* xs, size_t nx, float* out) {
  const auto* f = static_cast<const float*>(w);
  for (size_t k = 0; k < nx; ++k) {
    out[k] = dot_plain(
        n, [f](size_t i) { return f[i]; }, static_cast<const float*>(xs[k]));
  }
}

const Kernels kScalar = {"scalar", dot_q4k, dot_q6k,      dot_q8_0,
                         dot_f16,  dot_f32, quantize_q8k, detail::attend_plain};

}  // namespace

const Kernels& scalar_kernels() { return kScalar; }

const Kernels* avx2_kernels() {
  // The feature bits are initialised before they are queried, so the checks also hold if this runs
  // before static constructors.
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
      __builtin_cpu_supports("f16c")) {
    return &avx2_kernel_table();
  }
  return nullptr;
}

// The AVX-512 table also requires the AVX2 checks to pass.
const Kernels* avx512_kernels() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512vnni") &&
      avx2_kernels() != nullptr) {
    return &avx512_kernel_table();
  }
  return nullptr;
}

const Kernels& active_kernels() {
  // The lambda runs only on the first call, with thread-safe static initialisation; every later
  // call returns the same table.
  static const Kernels& chosen = [] -> const Kernels& {
    if (const Kernels* k = avx512_kernels()) return *k;
    if (const Kernels* k = avx2_kernels()) return *k;
    return kScalar;
  }();
  return chosen;
}

// A type number with no case here, such as a type that is refused, leaves the switch and gives
// null.
RowDotFn row_dot(const Kernels& k, uint32_t type) {
  switch (static_cast<TensorType>(type)) {
    case TensorType::kQ4_K:
      return k.dot_q4k;
    case TensorType::kQ6_K:
      return k.dot_q6k;
    case TensorType::kQ8_0:
      return k.dot_q8_0;
    case TensorType::kF16:
      return k.dot_f16;
    case TensorType::kF32:
      return k.dot_f32;
  }
  return nullptr;
}

}  // namespace quor::explain
