#include "util/report_once.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quor::util {
namespace {

TEST(ReportOnceTest, EachKeyIsFirstOncePerSetUntilForgotten) {
  ReportOnce store_lines;
  ReportOnce view_lines;
  EXPECT_TRUE(store_lines.first_time("escrow a1"));
  EXPECT_FALSE(store_lines.first_time("escrow a1"));
  EXPECT_TRUE(store_lines.first_time("escrow a2"));
  // A key is not shared between sets: the same row is named once by each kind of line.
  EXPECT_TRUE(view_lines.first_time("escrow a1"));
  // Keys are whole byte strings: a prefix or an embedded NUL makes another key.
  EXPECT_TRUE(store_lines.first_time("escrow a"));
  EXPECT_TRUE(store_lines.first_time(std::string("escrow a1\0b", 11)));

  store_lines.forget_all();
  EXPECT_TRUE(store_lines.first_time("escrow a1"));
  EXPECT_FALSE(view_lines.first_time("escrow a1"));
}

TEST(ReportOnceTest, ThreadsOfferingTheSameKeysReportEachExactlyOnce) {
  ReportOnce lines;
  constexpr int kThreads = 8;
  constexpr int kKeys = 500;
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int k = 0; k < kKeys; ++k) {
        if (lines.first_time("row-" + std::to_string(k))) ++firsts;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(firsts.load(), kKeys);
}

}  // namespace
}  // namespace quor::util
