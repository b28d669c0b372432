// SQLite's memory through per-thread caches of freed blocks: a block keeps its bytes through
// every resize (within a size class, across classes, past the cached sizes and back), reports at
// least the size asked, and may be freed on a thread other than the one that asked for it, also
// after that thread has ended.

#include "store/sqlite_memory.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace quor::store {
namespace {

const sqlite3_mem_methods& memory = sqlite_memory_methods();

uint8_t byte_at(size_t i, int round) { return static_cast<uint8_t>(i * 31 + round * 7); }

TEST(SqliteMemory, BlocksKeepTheirBytesThroughEveryResize) {
  void* block = nullptr;
  int filled = 0;
  int round = 0;
  for (const int size : {1, 15, 16, 17, 1000, 1024, 1025, 5000, 8192, 8193, 70000, 300, 8, 8192}) {
    block = memory.xRealloc(block, size);
    ASSERT_NE(block, nullptr) << size;
    ASSERT_GE(memory.xSize(block), size) << size;
    ASSERT_EQ(memory.xRoundup(size), memory.xSize(block)) << size;
    const auto* bytes = static_cast<const uint8_t*>(block);
    const int kept = filled < size ? filled : size;
    for (int i = 0; i < kept; ++i) {
      ASSERT_EQ(bytes[i], byte_at(static_cast<size_t>(i), round)) << "size " << size << " at " << i;
    }
    ++round;
    for (int i = 0; i < size; ++i) {
      static_cast<uint8_t*>(block)[i] = byte_at(static_cast<size_t>(i), round);
    }
    filled = size;
  }
  memory.xFree(block);
}

TEST(SqliteMemory, BlocksFreedOnOtherThreadsAndAfterTheirThreadEnded) {
  constexpr int kThreads = 8;
  constexpr int kBlocks = 2000;
  for (int pass = 0; pass < 3; ++pass) {
    // Each thread asks for blocks of many sizes and ends; the next pass's threads free them.
    std::vector<std::vector<void*>> made(kThreads);
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t) {
      makers.emplace_back([&made, t] {
        for (int i = 0; i < kBlocks; ++i) {
          const int size = 1 + (i * 37 + t * 101) % 9000;
          void* block = memory.xMalloc(size);
          if (block == nullptr) return;
          std::memset(block, t, static_cast<size_t>(size));
          made[t].push_back(block);
          // Some freed at once, so that each thread's cache fills and overflows.
          if (i % 3 == 0) {
            memory.xFree(made[t].back());
            made[t].pop_back();
          }
        }
      });
    }
    for (auto& maker : makers) maker.join();
    std::vector<std::thread> freers;
    for (int t = 0; t < kThreads; ++t) {
      ASSERT_FALSE(made[t].empty());
      freers.emplace_back([&made, t] {
        const auto& blocks = made[(t + 1) % kThreads];
        for (void* block : blocks) {
          // Still what its maker wrote: no other block was handed out over it.
          if (static_cast<const uint8_t*>(block)[0] != static_cast<uint8_t>((t + 1) % kThreads)) {
            ADD_FAILURE() << "a live block was overwritten";
            return;
          }
          memory.xFree(block);
        }
      });
    }
    for (auto& freer : freers) freer.join();
  }
}

}  // namespace
}  // namespace quor::store
