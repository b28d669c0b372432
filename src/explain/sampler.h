#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quor::explain {

// xoshiro256** seeded through splitmix64: our own generator, so that a seed gives the same
// draws with every standard library.
class SampleRng {
 public:
  explicit SampleRng(uint64_t seed);
  uint64_t next();
  // Uniform in [0, 1): the top 53 bits as a fraction.
  double uniform();

 private:
  uint64_t s_[4];
};

// Draws token ids from logits: softmax of logits / temperature with the maximum subtracted,
// then one uniform draw against the running sum. No top-p cut, no penalties.
class Sampler {
 public:
  Sampler(uint64_t seed, float temperature) : rng_(seed), temperature_(temperature) {}

  // Fails on NaN or +infinity in the logits.
  std::expected<uint32_t, std::string> sample(std::span<const float> logits);

 private:
  SampleRng rng_;
  float temperature_;
};

}  // namespace quor::explain
