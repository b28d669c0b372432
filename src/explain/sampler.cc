#include "explain/sampler.h"

#include <cmath>
#include <vector>

namespace quor::explain {
namespace {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ull);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SampleRng::SampleRng(uint64_t seed) {
  uint64_t state = seed;
  for (uint64_t& s : s_) s = splitmix64(state);
}

uint64_t SampleRng::next() {
  const uint64_t result = rotl(s_[1] * 5, 7) * 9;
  const uint64_t t = s_[1] << 17;
  s_[2] ^= s_[0];
  s_[3] ^= s_[1];
  s_[1] ^= s_[2];
  s_[0] ^= s_[3];
  s_[2] ^= t;
  s_[3] = rotl(s_[3], 45);
  return result;
}

double SampleRng::uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

std::expected<uint32_t, std::string> Sampler::sample(std::span<const float> logits) {
  if (logits.empty()) return std::unexpected("no logits to sample from");
  float max = -INFINITY;
  for (float l : logits) {
    if (std::isnan(l) || l == INFINITY) return std::unexpected("the logits hold NaN or infinity");
    max = std::fmax(max, l);
  }
  if (max == -INFINITY) return std::unexpected("every logit is -infinity");
  thread_local std::vector<double> weights;
  weights.resize(logits.size());
  double sum = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    // Below e^-60 of the top weight a token can never be drawn (the sum is at least 1 and a
    // draw resolves about 2^-53 of it); skipping exp there changes no draw.
    const double scaled = static_cast<double>(logits[i] - max) / temperature_;
    weights[i] = scaled < -60.0 ? 0.0 : std::exp(scaled);
    sum += weights[i];
  }
  const double target = rng_.uniform() * sum;
  double running = 0;
  size_t last_positive = 0;
  for (size_t i = 0; i < logits.size(); ++i) {
    if (weights[i] <= 0) continue;
    running += weights[i];
    last_positive = i;
    if (target < running) return static_cast<uint32_t>(i);
  }
  // Rounding can leave the target at the very end of the sum.
  return static_cast<uint32_t>(last_positive);
}

}  // namespace quor::explain
