#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "explain/gguf_reader.h"
#include "explain/gguf_writer_testing.h"
#include "explain/peer_testing.h"
#include "explain/qwen3_model.h"

namespace quor::explain {
namespace {

using nlohmann::json;
using testing::ModelOptions;
using testing::ModelShape;
using testing::WeightMix;

// Full-shape models take tens of seconds: plain optimised builds only.
bool full_shape_allowed() {
#if defined(__SANITIZE_ADDRESS__) || !defined(NDEBUG)
  return false;
#else
  return true;
#endif
}

// A small shape whose head size differs from n_embd / n_head, with whole K-quant rows.
ModelShape small_shape() {
  ModelShape s;
  s.n_embd = 256;
  s.n_head = 4;
  s.n_head_kv = 2;
  s.head_dim = 128;
  s.n_ff = 512;
  s.n_layer = 2;
  s.n_vocab = 1024;
  return s;
}

std::vector<std::vector<uint32_t>> prompts(uint32_t vocab) {
  std::vector<std::vector<uint32_t>> out;
  for (size_t length : {5u, 37u, 130u}) {
    std::vector<uint32_t> p;
    for (size_t i = 0; i < length; ++i)
      p.push_back(static_cast<uint32_t>((17 + 7919 * i * length) % vocab));
    out.push_back(p);
  }
  return out;
}

struct PeerRun {
  std::vector<std::optional<double>> relative_logits;  // log p / p_max
  std::vector<uint32_t> greedy;
};

constexpr size_t kGreedy = 32;

// The reference's results for every model (one node process for all), per prompt.
std::optional<std::vector<std::vector<PeerRun>>> run_peer(
    const std::vector<std::string>& models, const std::vector<std::vector<uint32_t>>& prompts) {
  const std::string temp = testing::make_temp_dir();
  const std::string input = temp + "/input.json";
  std::ofstream(input)
      << json{{"models", models}, {"threads", 1}, {"prompts", prompts}, {"greedy", kGreedy}}.dump();
  auto output = testing::run_node("forward.mjs", {input});
  std::filesystem::remove_all(temp);
  if (!output) return std::nullopt;
  std::vector<std::vector<PeerRun>> all;
  for (const json& model : json::parse(*output)) {
    std::vector<PeerRun> runs;
    for (const json& r : model) {
      PeerRun run;
      for (const json& v : r["logits"]) {
        run.relative_logits.push_back(v.is_null() ? std::nullopt
                                                  : std::optional<double>(v.get<double>()));
      }
      run.greedy = r["greedy"].get<std::vector<uint32_t>>();
      runs.push_back(std::move(run));
    }
    all.push_back(std::move(runs));
  }
  return all;
}

size_t argmax(std::span<const float> v) {
  return static_cast<size_t>(std::max_element(v.begin(), v.end()) - v.begin());
}

// Compares our logits and greedy tokens with the reference on the same file. Logits are taken
// relative to the top one; |ours - reference| / (1 + |reference| / 20) must stay within the
// tolerance. Both runtimes round activations to 8 bits (each its own way; on these models each
// lands about 0.3 from the unquantized logits) and the reference keeps its cache in f16, so
// values agree closely but not exactly.
void expect_matches_reference(const std::string& path, const std::vector<PeerRun>& peer,
                              double tolerance, const std::string& what) {
  auto file = GgufFile::open(path);
  ASSERT_TRUE(file) << file.error();
  auto model = Qwen3Model::load(*file, 2);
  ASSERT_TRUE(model) << model.error();
  const auto all_prompts = prompts((*model)->config().n_vocab);
  ASSERT_EQ(peer.size(), all_prompts.size());
  double worst = 0;
  for (size_t p = 0; p < all_prompts.size(); ++p) {
    const auto& prompt = all_prompts[p];
    ASSERT_TRUE((*model)->reset(prompt.size() + kGreedy + 1));
    auto logits = (*model)->forward(prompt);
    ASSERT_TRUE(logits) << logits.error();
    const std::vector<float> ours(logits->begin(), logits->end());
    const PeerRun& ref = peer[p];
    ASSERT_EQ(ref.relative_logits.size(), ours.size()) << what;
    const float top = ours[argmax(ours)];
    size_t compared = 0;
    for (size_t i = 0; i < ours.size(); ++i) {
      if (!ref.relative_logits[i]) continue;
      // Quantization noise grows with a logit's distance from the top one.
      const double diff = std::fabs((ours[i] - top) - *ref.relative_logits[i]) /
                          (1.0 + 0.05 * std::fabs(*ref.relative_logits[i]));
      worst = std::max(worst, diff);
      ++compared;
      if (diff > tolerance) {
        ADD_FAILURE() << what << ": prompt " << p << " token " << i << " ours " << ours[i] - top
                      << " reference " << *ref.relative_logits[i];
        break;
      }
    }
    EXPECT_GT(compared, ours.size() / 2) << what;
    const auto ref_top = std::max_element(ref.relative_logits.begin(), ref.relative_logits.end());
    EXPECT_EQ(argmax(ours), static_cast<size_t>(ref_top - ref.relative_logits.begin()))
        << what << " prompt " << p;

    std::vector<uint32_t> greedy{static_cast<uint32_t>(argmax(ours))};
    while (greedy.size() < kGreedy) {
      const uint32_t last = greedy.back();
      auto next = (*model)->forward(std::span<const uint32_t>(&last, 1));
      ASSERT_TRUE(next) << next.error();
      greedy.push_back(static_cast<uint32_t>(argmax(*next)));
    }
    EXPECT_EQ(greedy, ref.greedy) << what << " prompt " << p;
  }
  std::printf("[          ] %s: largest scaled logit difference %.5f (tolerance %.3f)\n",
              what.c_str(), worst, tolerance);
}

TEST(Qwen3Forward, SmallModelsOfEveryWeightTypeMatchTheReference) {
  if (!testing::peers_dir()) QUOR_SKIP_OR_FAIL_WITHOUT_PEERS(testing::peers_missing_reason());
  const struct {
    const char* what;
    WeightMix mix;
    bool tied;
  } kCases[] = {
      {"F32 untied", WeightMix::kF32, false},   {"F16 tied", WeightMix::kF16, true},
      {"Q8_0 untied", WeightMix::kQ8_0, false}, {"Q4_K tied", WeightMix::kQ4_K, true},
      {"Q6_K untied", WeightMix::kQ6_K, false}, {"Q4_K_M tied", WeightMix::kQ4_K_M, true},
  };
  const std::string temp = testing::make_temp_dir();
  std::vector<std::string> paths;
  for (const auto& c : kCases) {
    ModelOptions options;
    options.shape = small_shape();
    options.mix = c.mix;
    options.tied = c.tied;
    options.dtype = 0;  // rotary tables in f32, as the reference computes them
    options.seed = 5;
    // Margins: untied models lead to each token's successor, tied ones back to the token;
    // block outputs are kept small enough for the lead to hold.
    options.successor_output = !c.tied;
    options.logit_scale = c.tied ? 3.0f : 1.5f;  // keeps the tail above float underflow
    options.block_output_scale = c.tied ? 0.2f : 0.05f;
    paths.push_back(temp + "/model" + std::to_string(paths.size()) + ".gguf");
    testing::random_model(options).write(paths.back());
  }
  const auto peer = run_peer(paths, prompts(small_shape().n_vocab));
  ASSERT_TRUE(peer) << "the reference runtime failed";
  ASSERT_EQ(peer->size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    expect_matches_reference(paths[i], (*peer)[i], 0.25, kCases[i].what);
  }
  std::filesystem::remove_all(temp);
}

TEST(Qwen3Forward, FullShapeQ4KMMatchesTheReference) {
  if (!full_shape_allowed()) GTEST_SKIP() << "full-shape models run in optimised builds only";
  if (!testing::peers_dir()) QUOR_SKIP_OR_FAIL_WITHOUT_PEERS(testing::peers_missing_reason());
  ModelOptions options;
  options.shape = ModelShape::qwen3_0_6b();
  options.mix = WeightMix::kQ4_K_M;
  options.dtype = 0;
  options.seed = 9;
  options.block_output_scale = 0.2f;
  const std::string temp = testing::make_temp_dir();
  const std::string path = temp + "/full.gguf";
  testing::random_model(options).write(path);
  const auto peer = run_peer({path}, prompts(options.shape.n_vocab));
  ASSERT_TRUE(peer) << "the reference runtime failed";
  // Twenty-eight layers of 8-bit activation rounding, in each runtime its own way: on this
  // model the differences spread 0.16 (logits spread 3.1, fitted slope 0.998), the largest
  // scaled one about 0.6.
  expect_matches_reference(path, peer->at(0), 1.0, "full-shape Q4_K_M");
  std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace quor::explain
