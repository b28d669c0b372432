// The explanation model's speed on a GGUF file.
//
//   explain_bench --write FILE [--small] [--seed N]
//       writes a random Qwen3 model in the Q4_K_M mix (full 0.6B shape unless --small)
//   explain_bench --kernels
//       one thread: weight bytes per second and multiply-adds per second of each dot kernel
//       of this processor, one token and a tile of tokens at a time
//   explain_bench FILE [--threads N] [--runs R] [--prompt-tokens P] [--tokens G]
//       loads FILE, then per run: an empty cache, the P-token prompt, then G tokens in all.
//       Prints load time, prompt tokens/s (P / time to the first token), generation tokens/s
//       ((G - 1) / time from the first to the last token) as the median of the warm runs (the
//       first run is discarded), and the peak resident memory.
//
// The prompt ids are (1000 + 7919 i) mod 150000, so a reference runtime can be timed on the
// same file with the same ids.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "explain/gguf_reader.h"
#include "explain/gguf_writer_testing.h"
#include "explain/kernels.h"
#include "explain/quant_formats.h"
#include "explain/qwen3_model.h"
#include "explain/sampler.h"

namespace {

using Clock = std::chrono::steady_clock;
using quor::explain::GgufFile;
using quor::explain::Qwen3Model;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

int usage() {
  std::fprintf(stderr,
               "usage: explain_bench --write FILE [--small] [--seed N]\n"
               "       explain_bench FILE [--threads N] [--runs R] [--prompt-tokens P] "
               "[--tokens G]\n");
  return 2;
}

int kernel_speeds() {
  using namespace quor::explain;
  const size_t cols = 1024, rows = 3072;
  testing::TestRng rng(1);
  std::vector<float> x(cols * kTile);
  for (float& v : x) v = rng.normal();
  std::vector<BlockQ8K> q8k(cols / kQK * kTile);
  std::vector<BlockQ8A> q8a(cols / kQ8 * kTile);
  for (size_t t = 0; t < kTile; ++t) {
    quantize_q8k(x.data() + t * cols, q8k.data() + t * cols / kQK, cols);
    quantize_q8a(x.data() + t * cols, q8a.data() + t * cols / kQ8, cols);
  }
  std::vector<const Kernels*> tables{&scalar_kernels()};
  if (const Kernels* k = avx2_kernels()) tables.push_back(k);
  if (const Kernels* k = avx512_kernels()) tables.push_back(k);
  const struct {
    const char* name;
    uint32_t type;
  } kTypes[] = {{"Q4_K", 12}, {"Q6_K", 14}, {"Q8_0", 8}, {"F16", 1}};
  for (const auto& type : kTypes) {
    const std::string w = testing::random_tensor(type.type, cols * rows, 0.05f, rng);
    const size_t row_bytes = w.size() / rows;
    for (const Kernels* k : tables) {
      RowDotFn dot = type.type == 12   ? k->dot_q4k
                     : type.type == 14 ? k->dot_q6k
                     : type.type == 8  ? k->dot_q8_0
                                       : k->dot_f16;
      for (size_t nx : {size_t{1}, kTile}) {
        const void* xs[kTile];
        for (size_t t = 0; t < nx; ++t) {
          xs[t] = type.type == 8   ? static_cast<const void*>(q8a.data() + t * cols / kQ8)
                  : type.type == 1 ? static_cast<const void*>(x.data() + t * cols)
                                   : static_cast<const void*>(q8k.data() + t * cols / kQK);
        }
        float out[kTile];
        double best = 1e9;
        for (int rep = 0; rep < 15; ++rep) {
          const auto start = Clock::now();
          for (size_t r = 0; r < rows; ++r) dot(cols, w.data() + r * row_bytes, xs, nx, out);
          best = std::min(best, seconds_since(start));
        }
        std::printf("%-5s %-7s tile %zu: %6.2f GB/s of weights, %6.1f G multiply-adds/s\n",
                    type.name, std::string(k->name).c_str(), nx,
                    static_cast<double>(w.size()) / best / 1e9,
                    static_cast<double>(cols * rows * nx) / best / 1e9);
      }
    }
  }
  return 0;
}

int write_model(const std::string& path, bool small, uint64_t seed) {
  quor::explain::testing::ModelOptions options;
  options.shape = small ? quor::explain::testing::ModelShape{}
                        : quor::explain::testing::ModelShape::qwen3_0_6b();
  if (small) {
    options.shape.n_embd = 256;
    options.shape.n_ff = 512;
    options.shape.n_head = 4;
    options.shape.n_head_kv = 2;
    options.shape.head_dim = 64;
    options.shape.n_layer = 4;
    options.shape.n_vocab = 151936;
  }
  options.mix = quor::explain::testing::WeightMix::kQ4_K_M;
  options.seed = seed;
  const auto start = Clock::now();
  quor::explain::testing::random_model(options).write(path);
  std::printf("wrote %s in %.1f s\n", path.c_str(), seconds_since(start));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  if (args[0] == "--kernels") return kernel_speeds();
  if (args[0] == "--write") {
    if (args.size() < 2) return usage();
    bool small = false;
    uint64_t seed = 1;
    for (size_t i = 2; i < args.size(); ++i) {
      if (args[i] == "--small") {
        small = true;
      } else if (args[i] == "--seed" && i + 1 < args.size()) {
        seed = std::strtoull(args[++i].c_str(), nullptr, 10);
      } else {
        return usage();
      }
    }
    return write_model(args[1], small, seed);
  }

  const std::string path = args[0];
  size_t threads = 2, runs = 5, prompt_tokens = 400, tokens = 64;
  for (size_t i = 1; i < args.size(); ++i) {
    if (i + 1 >= args.size()) return usage();
    const size_t value = std::strtoull(args[i + 1].c_str(), nullptr, 10);
    if (args[i] == "--threads") {
      threads = value;
    } else if (args[i] == "--runs") {
      runs = value;
    } else if (args[i] == "--prompt-tokens") {
      prompt_tokens = value;
    } else if (args[i] == "--tokens") {
      tokens = value;
    } else {
      return usage();
    }
    ++i;
  }
  if (threads == 0 || runs < 2 || prompt_tokens == 0 || tokens < 2) return usage();

  const auto load_start = Clock::now();
  auto file = GgufFile::open(path);
  if (!file) {
    std::fprintf(stderr, "%s\n", file.error().c_str());
    return 1;
  }
  auto model = Qwen3Model::load(*file, threads);
  if (!model) {
    std::fprintf(stderr, "%s\n", model.error().c_str());
    return 1;
  }
  const double load_seconds = seconds_since(load_start);

  std::vector<uint32_t> prompt(prompt_tokens);
  for (size_t i = 0; i < prompt_tokens; ++i)
    prompt[i] = static_cast<uint32_t>((1000 + 7919 * i) % 150000);

  std::vector<double> prompt_rates, generation_rates;
  for (size_t run = 0; run < runs; ++run) {
    if (auto reset = (*model)->reset(prompt_tokens + tokens + 1); !reset) {
      std::fprintf(stderr, "%s\n", reset.error().c_str());
      return 1;
    }
    quor::explain::Sampler sampler(42, 0.2f);
    const auto start = Clock::now();
    auto logits = (*model)->forward(prompt);
    if (!logits) {
      std::fprintf(stderr, "%s\n", logits.error().c_str());
      return 1;
    }
    uint32_t token = *sampler.sample(*logits);
    const double first = seconds_since(start);
    const auto generation_start = Clock::now();
    for (size_t n = 1; n < tokens; ++n) {
      auto next = (*model)->forward(std::span<const uint32_t>(&token, 1));
      if (!next) {
        std::fprintf(stderr, "%s\n", next.error().c_str());
        return 1;
      }
      token = *sampler.sample(*next);
    }
    const double generation = seconds_since(generation_start);
    if (run == 0) continue;  // cold: page faults of the mapping, first allocations
    prompt_rates.push_back(static_cast<double>(prompt_tokens) / first);
    generation_rates.push_back(static_cast<double>(tokens - 1) / generation);
  }
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("file %s, %zu threads, %s kernels\n", path.c_str(), threads,
              std::string(quor::explain::active_kernels().name).c_str());
  std::printf("load %.3f s\n", load_seconds);
  std::printf("prompt %zu tokens: %.1f tokens/s (median of %zu warm runs)\n", prompt_tokens,
              median(prompt_rates), prompt_rates.size());
  std::printf("generation %zu tokens: %.1f tokens/s\n", tokens - 1, median(generation_rates));
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}
