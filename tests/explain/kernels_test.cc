/*
 * Checks each SIMD kernel table the processor supports against the scalar kernels. It covers
 * weight-row dot products for every weight type under ordinary and extreme scales, tiles against
 * single-row calls, quantized dots against dequantized f32 dots, half-precision rounding,
 * activation quantization bit for bit, and attention against a double-precision softmax. Rows and
 * activations come from seeded TestRng draws and random_tensor, so every failure reproduces.
 * Tables the processor cannot run are left out with a printed skip line.
 */
#include "explain/kernels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "explain/gguf_reader.h"
#include "explain/gguf_writer_testing.h"

namespace quor::explain {
namespace {

using testing::TestRng;

// A getter returning null leaves that table out; the tests that loop only over these tables then
// check nothing and still pass.
std::vector<const Kernels*> simd_tables() {
  std::vector<const Kernels*> out;
  if (const Kernels* k = avx2_kernels()) {
    out.push_back(k);
  } else {
    std::printf("[  SKIPPED ] avx2 kernels: this processor lacks AVX2/FMA/F16C\n");
  }
  if (const Kernels* k = avx512_kernels()) {
    out.push_back(k);
  } else {
    std::printf("[  SKIPPED ] avx512 kernels: this processor lacks AVX-512 F/BW/VL/VNNI\n");
  }
  return out;
}

// Activation rows in the form the weight type pairs with.
struct Activations {
  std::vector<std::vector<float>> plain;
  std::vector<std::vector<BlockQ8K>> q8k;
  std::vector<std::vector<BlockQ8A>> q8a;
  std::vector<const void*> pointers;

  // Types 12 and 14 take Q8K activation blocks, type 8 takes Q8A blocks, and F32/F16 take the
  // plain floats.
  Activations(uint32_t type, size_t n, size_t rows, float scale, TestRng& rng) {
    for (size_t r = 0; r < rows; ++r) {
      std::vector<float> x(n);
      for (float& v : x) v = scale * rng.normal();
      plain.push_back(x);
    }
    for (size_t r = 0; r < rows; ++r) {
      if (type == 12 || type == 14) {
        q8k.emplace_back(n / kQK);
        quantize_q8k(plain[r].data(), q8k.back().data(), n);
      } else if (type == 8) {
        q8a.emplace_back(n / kQ8);
        quantize_q8a(plain[r].data(), q8a.back().data(), n);
      }
    }
    // Pointers are gathered in a last pass, once every row container exists.
    for (size_t r = 0; r < rows; ++r) {
      pointers.push_back(type == 12 || type == 14 ? static_cast<const void*>(q8k[r].data())
                         : type == 8              ? static_cast<const void*>(q8a[r].data())
                                                  : static_cast<const void*>(plain[r].data()));
    }
  }
};

// Sets every block scale of a random quantized row to `d` (an f16 bit pattern).
void force_scales(uint32_t type, std::string& row, uint16_t d) {
  // Overwrites the f16 scale fields of each block: d for type 8, d and dmin for type 12, and d at
  // offset 208 for type 14; rows of other types are left alone.
  const TensorTypeInfo info = tensor_type_info(type);
  for (size_t b = 0; b < row.size() / info.block_bytes; ++b) {
    char* block = row.data() + b * info.block_bytes;
    if (type == 8) std::memcpy(block, &d, 2);
    if (type == 12) {
      std::memcpy(block, &d, 2);
      std::memcpy(block + 2, &d, 2);
    }
    if (type == 14) std::memcpy(block + 208, &d, 2);
  }
}

TEST(Kernels, EverySimdPathMatchesScalarOnEveryType) {
  const size_t n = 1024;
  struct Scale {
    const char* what;
    float activation;
    int weight_d;  // -1: random; else the f16 bit pattern of every block scale
  };
  const Scale kScales[] = {
      {"ordinary", 1.0f, -1},
      {"largest f16 weight scale", 1.0f, 0x7bff},
      {"subnormal weight scale", 1.0f, 0x0001},
      {"zero weight scale", 1.0f, 0x0000},
      {"huge activations", 1e30f, -1},
      {"tiny activations", 1e-30f, -1},
  };
  for (const Kernels* simd : simd_tables()) {
    for (uint32_t type : {0u, 1u, 8u, 12u, 14u}) {
      for (const Scale& scale : kScales) {
        // Reseeding for each scale gives every case of a type the same row and activations, so
        // only the forced scale or the activation size differs.
        TestRng rng(type * 31 + 7);
        std::string row = testing::random_tensor(type, n, 0.05f, rng);
        if (scale.weight_d >= 0) {
          // F32 and F16 rows have no block scales to force.
          if (type == 0 || type == 1) continue;
          force_scales(type, row, static_cast<uint16_t>(scale.weight_d));
        }
        Activations x(type, n, kTile, scale.activation, rng);
        float expected[kTile], got[kTile];
        row_dot(scalar_kernels(), type)(n, row.data(), x.pointers.data(), kTile, expected);
        row_dot(*simd, type)(n, row.data(), x.pointers.data(), kTile, got);
        for (size_t k = 0; k < kTile; ++k) {
          // A relative tolerance of 1e-5 plus a tiny absolute term, so an expected value of
          // exactly zero (zero weight scale) must come out zero or almost zero.
          const float tolerance = 1e-5f * std::fabs(expected[k]) + 1e-30f;
          EXPECT_NEAR(got[k], expected[k], tolerance)
              << simd->name << " " << tensor_type_info(type).name << " " << scale.what;
        }
        // A tile gives the same values as one row at a time.
        for (size_t k = 0; k < kTile; ++k) {
          // Exact equality: a tile must not change any row's result.
          float single = 0;
          row_dot(*simd, type)(n, row.data(), &x.pointers[k], 1, &single);
          EXPECT_EQ(single, got[k]) << simd->name << " " << tensor_type_info(type).name;
        }
      }
    }
  }
}

// The integer dot of a weight row and quantized activations stays within the activation
// quantization error of the plain f32 dot of the dequantized row.
TEST(Kernels, QuantizedDotsFollowTheDequantizedRow) {
  const size_t n = 2048;
  for (uint32_t type : {8u, 12u, 14u}) {
    TestRng rng(type);
    const std::string row = testing::random_tensor(type, n, 0.05f, rng);
    Activations x(type, n, 1, 1.0f, rng);
    std::vector<float> w(n);
    dequantize_row(type, row.data(), w.data(), n);
    // The tolerance is 2% of the sum of absolute products rather than of the exact sum, so
    // cancellation in the sum does not make it too tight.
    double exact = 0, magnitude = 0;
    for (size_t i = 0; i < n; ++i) {
      exact += static_cast<double>(w[i]) * x.plain[0][i];
      magnitude += std::fabs(static_cast<double>(w[i]) * x.plain[0][i]);
    }
    float got = 0;
    row_dot(active_kernels(), type)(n, row.data(), x.pointers.data(), 1, &got);
    // Rounding each activation moves it by at most half a step of amax / 127.
    EXPECT_NEAR(got, exact, 0.02 * magnitude) << tensor_type_info(type).name;
  }
}

TEST(Kernels, HalfPrecisionConversionRoundsToNearestEven) {
  const struct {
    float value;
    uint16_t bits;
  } kCases[] = {
      {0.0f, 0x0000},          {-0.0f, 0x8000},         {1.0f, 0x3c00},
      {65504.0f, 0x7bff},      {65520.0f, 0x7c00},      {1e-8f, 0x0000},
      {5.9604645e-8f, 0x0001}, {1.0009765625f, 0x3c01}, {1.00048828125f, 0x3c00},
      {INFINITY, 0x7c00},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(f32_to_f16(c.value), c.bits) << c.value;
    // Round trips skip the cases that cannot map back: 65520, halfway past 65504, rounds up to
    // infinity; 1e-8 flushes to zero; and 1 + 2^-11 is a tie that rounds to even, 0x3c00.
    if (c.bits != 0x7c00 && c.value != 1e-8f && c.value != 1.00048828125f) {
      EXPECT_EQ(f16_to_f32(c.bits), c.value);
    }
  }
}

TEST(Kernels, ActivationQuantizationIsTheSameEverywhere) {
  TestRng rng(4);
  std::vector<float> x(1024);
  for (float& v : x) v = 3.0f * rng.normal();
  // The zero at x[5] checks a zero code inside an ordinary block.
  x[5] = 0.0f;
  x[300] = -1e6f;                                     // one outlier sets its block's scale
  std::fill(x.begin() + 512, x.begin() + 768, 0.0f);  // an all-zero block
  // The 1024 values fill four Q8K blocks; scale, codes and block sums must all match bit for bit.
  std::vector<BlockQ8K> expected(4), got(4);
  scalar_kernels().quantize_q8k(x.data(), expected.data(), x.size());
  for (const Kernels* simd : simd_tables()) {
    simd->quantize_q8k(x.data(), got.data(), x.size());
    for (size_t b = 0; b < 4; ++b) {
      EXPECT_EQ(got[b].d, expected[b].d) << simd->name;
      EXPECT_EQ(0, std::memcmp(got[b].qs, expected[b].qs, sizeof got[b].qs)) << simd->name;
      EXPECT_EQ(0, std::memcmp(got[b].bsums, expected[b].bsums, sizeof got[b].bsums)) << simd->name;
    }
  }
}

// Attention against a double-precision softmax, for the head sizes with their own code and
// one without, over position counts around the vector width.
TEST(Kernels, AttentionMatchesAPlainSoftmax) {
  TestRng rng(8);
  std::vector<const Kernels*> tables{&scalar_kernels()};
  for (const Kernels* k : simd_tables()) tables.push_back(k);
  for (size_t head_dim : {64u, 128u, 96u}) {
    for (size_t positions : {1u, 15u, 16u, 17u, 465u}) {
      // A stride of three head widths makes keys and values strided rows rather than packed ones.
      const size_t stride = head_dim * 3;
      std::vector<float> q(head_dim), keys(positions * stride), values(positions * stride);
      for (float& v : q) v = rng.normal();
      for (float& v : keys) v = rng.normal();
      for (float& v : values) v = rng.normal();
      const float scale = 1.0f / std::sqrt(static_cast<float>(head_dim));
      std::vector<double> weights(positions), expected(head_dim, 0.0);
      // Subtracting the largest score before exp keeps the reference finite.
      double max = -INFINITY, sum = 0;
      for (size_t p = 0; p < positions; ++p) {
        double s = 0;
        for (size_t i = 0; i < head_dim; ++i) s += double{q[i]} * keys[p * stride + i];
        weights[p] = s * scale;
        max = std::max(max, weights[p]);
      }
      for (double& w : weights) sum += (w = std::exp(w - max));
      for (size_t p = 0; p < positions; ++p) {
        for (size_t i = 0; i < head_dim; ++i)
          expected[i] += weights[p] / sum * values[p * stride + i];
      }
      for (const Kernels* k : tables) {
        std::vector<float> scores(positions), out(head_dim);
        // scores is scratch space of one float per position.
        k->attend(q.data(), keys.data(), values.data(), stride, positions, head_dim, scale,
                  scores.data(), out.data());
        for (size_t i = 0; i < head_dim; ++i) {
          ASSERT_NEAR(out[i], expected[i], 1e-4)
              << k->name << " head " << head_dim << " positions " << positions;
        }
      }
    }
  }
}

}  // namespace
}  // namespace quor::explain
