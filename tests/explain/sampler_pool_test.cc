#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "explain/sampler.h"
#include "explain/thread_pool.h"

namespace quor::explain {
namespace {

TEST(Sampler, GeneratorIsOursAndPinned) {
  // xoshiro256** seeded through splitmix64(42), checked against an independent implementation;
  // pinned so that no library change can move an answer.
  SampleRng rng(42);
  EXPECT_EQ(rng.next(), 1546998764402558742u);
  EXPECT_EQ(rng.next(), 6990951692964543102u);
  EXPECT_EQ(SampleRng(42).uniform(), 0.083862971059882163);
  EXPECT_NE(SampleRng(43).next(), 1546998764402558742u);
  SampleRng unit(42);
  for (int i = 0; i < 100000; ++i) {
    const double u = unit.uniform();
    ASSERT_GE(u, 0.0);
    ASSERT_LT(u, 1.0);
  }
}

TEST(Sampler, FollowsTheTemperedSoftmax) {
  // logits / 0.2 = [0, ln 3]: the second token three times as likely as the first.
  const std::vector<float> logits{0.0f, 0.2f * std::log(3.0f), -INFINITY};
  Sampler sampler(7, 0.2f);
  int second = 0;
  const int draws = 40000;
  for (int i = 0; i < draws; ++i) {
    auto token = sampler.sample(logits);
    ASSERT_TRUE(token);
    ASSERT_LT(*token, 2u);  // a -infinity logit is never drawn
    second += *token == 1;
  }
  EXPECT_NEAR(static_cast<double>(second) / draws, 0.75, 0.01);
}

TEST(Sampler, HugeLogitsDoNotOverflow) {
  Sampler sampler(42, 0.2f);
  const std::vector<float> logits{1e30f, 1e30f - 1e25f, -1e30f};
  EXPECT_EQ(sampler.sample(logits), 0u);
}

TEST(Sampler, RefusesLogitsItCannotUse) {
  const std::vector<std::vector<float>> kBad = {
      {0.0f, NAN, 1.0f}, {INFINITY, 0.0f}, {-INFINITY, -INFINITY}, {}};
  for (const auto& logits : kBad) {
    Sampler sampler(42, 0.2f);
    EXPECT_FALSE(sampler.sample(logits));
  }
}

TEST(ThreadPool, RunsEveryTaskOnceAndReportsAThrowingTask) {
  for (size_t threads : {1u, 2u, 4u}) {
    ThreadPool pool(threads);
    EXPECT_EQ(pool.threads(), threads);
    for (int job = 0; job < 50; ++job) {
      std::vector<std::atomic<int>> runs(97);
      ASSERT_TRUE(pool.run(runs.size(), [&](size_t i) { ++runs[i]; }));
      for (const auto& r : runs) ASSERT_EQ(r.load(), 1);
    }
    std::atomic<int> ran{0};
    auto failed = pool.run(10, [&](size_t i) {
      ++ran;
      if (i == 3) throw std::runtime_error("task 3 broke");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "task 3 broke");
    EXPECT_EQ(ran.load(), 10);                // the other tasks still ran
    EXPECT_TRUE(pool.run(5, [](size_t) {}));  // and the pool goes on
  }
}

}  // namespace
}  // namespace quor::explain
