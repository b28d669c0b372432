#include "store/sqlite_memory.h"

#include <sqlite3.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace quor::store {
namespace {

// Each block carries its usable size in the 8 bytes before what SQLite sees: the allocator's
// 16-byte alignment leaves SQLite the 8 it needs.
constexpr size_t kHeader = 8;
// Sizes up to 1 KiB in 16-byte classes, then up to 8 KiB (a page and its cache entry) in
// 256-byte ones; larger blocks go straight to the allocator.
constexpr size_t kSmallLimit = 1024;
constexpr size_t kLargeStep = 256;
constexpr size_t kCachedLimit = 8192;
constexpr size_t kClasses = kSmallLimit / 16 + (kCachedLimit - kSmallLimit) / kLargeStep + 1;
// What one thread keeps: at most this many blocks of a class, and this many bytes in all.
constexpr uint32_t kBlocksPerClass = 256;
constexpr size_t kBytesPerThread = size_t{1} << 20;

// Class 0: not cached.
size_t class_of(size_t bytes) {
  if (bytes <= kSmallLimit) return (bytes + 15) / 16;
  if (bytes > kCachedLimit) return 0;
  return kSmallLimit / 16 + (bytes - kSmallLimit + kLargeStep - 1) / kLargeStep;
}

size_t class_bytes(size_t cls) {
  if (cls <= kSmallLimit / 16) return cls * 16;
  return kSmallLimit + (cls - kSmallLimit / 16) * kLargeStep;
}

// What a block asked for `requested` bytes holds (SQLite may ask for 0).
size_t usable_bytes(int requested) {
  const size_t bytes = requested > 0 ? static_cast<size_t>(requested) : 1;
  const size_t cls = class_of(bytes);
  return cls != 0 ? class_bytes(cls) : (bytes + 7) & ~size_t{7};
}

// Trivially destructible, so that it stays readable while the thread's other objects are
// destroyed: a block freed then goes to the allocator (`closed`).
struct Lists {
  std::array<void*, kClasses> head;
  std::array<uint32_t, kClasses> count;
  size_t bytes;
  bool registered;
  bool closed;
};
thread_local Lists lists{};

void release_all(Lists& own) {
  for (size_t cls = 1; cls < kClasses; ++cls) {
    while (own.head[cls] != nullptr) {
      void* block = own.head[cls];
      std::memcpy(&own.head[cls], block, sizeof(void*));
      std::free(static_cast<char*>(block) - kHeader);
    }
    own.count[cls] = 0;
  }
  own.bytes = 0;
}

// Gives the thread's blocks back when the thread ends.
struct ListsOwner {
  ~ListsOwner() {
    lists.closed = true;
    release_all(lists);
  }
};
thread_local ListsOwner owner;

void* block_malloc(int requested) {
  const size_t bytes = usable_bytes(requested);
  const size_t cls = class_of(bytes);
  if (cls != 0 && lists.head[cls] != nullptr) {
    void* block = lists.head[cls];
    std::memcpy(&lists.head[cls], block, sizeof(void*));
    --lists.count[cls];
    lists.bytes -= bytes;
    return block;
  }
  auto* raw = static_cast<char*>(std::malloc(kHeader + bytes));
  if (raw == nullptr) return nullptr;
  const uint64_t size = bytes;
  std::memcpy(raw, &size, sizeof size);
  return raw + kHeader;
}

size_t block_size(void* block) {
  uint64_t size = 0;
  std::memcpy(&size, static_cast<char*>(block) - kHeader, sizeof size);
  return static_cast<size_t>(size);
}

void block_free(void* block) {
  if (block == nullptr) return;
  const size_t bytes = block_size(block);
  const size_t cls = class_of(bytes);
  if (cls != 0 && !lists.closed && lists.count[cls] < kBlocksPerClass &&
      lists.bytes + bytes <= kBytesPerThread) {
    if (!lists.registered) {
      lists.registered = true;
      (void)&owner;  // constructs the thread's owner, whose end gives the blocks back
    }
    std::memcpy(block, &lists.head[cls], sizeof(void*));
    lists.head[cls] = block;
    ++lists.count[cls];
    lists.bytes += bytes;
    return;
  }
  std::free(static_cast<char*>(block) - kHeader);
}

void* block_realloc(void* block, int requested) {
  if (block == nullptr) return block_malloc(requested);
  const size_t old_bytes = block_size(block);
  const size_t bytes = usable_bytes(requested);
  if (bytes == old_bytes) return block;
  void* moved = block_malloc(requested);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, block, old_bytes < bytes ? old_bytes : bytes);
  block_free(block);
  return moved;
}

int block_size_of(void* block) { return static_cast<int>(block_size(block)); }
int block_roundup(int requested) { return static_cast<int>(usable_bytes(requested)); }
int block_init(void*) { return SQLITE_OK; }
void block_shutdown(void*) {}

}  // namespace

const sqlite3_mem_methods& sqlite_memory_methods() {
  static const sqlite3_mem_methods methods{block_malloc,  block_free,    block_realloc,
                                           block_size_of, block_roundup, block_init,
                                           block_shutdown, nullptr};
  return methods;
}

void configure_sqlite_memory() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Counting every block would take a lock of the whole library for each.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_config(SQLITE_CONFIG_MALLOC, &sqlite_memory_methods());
  });
}

}  // namespace quor::store
