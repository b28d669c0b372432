#include "util/random.h"

#include <openssl/rand.h>
#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "util/log.h"

namespace quor::util {
namespace {

// getrandom(2) directly, used only when OpenSSL's generator reports a failure.
bool getrandom_fill(unsigned char* out, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t got = getrandom(out + done, count - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(got);
  }
  return true;
}

void fill_from_source(unsigned char* data, size_t count) {
  size_t done = 0;
  bool ok = true;
  while (ok && done < count) {
    const size_t chunk = std::min<size_t>(count - done, INT_MAX);
    ok = RAND_bytes(data + done, static_cast<int>(chunk)) == 1;
    done += chunk;
  }
  if (!ok && !getrandom_fill(data, count)) {
    log_line("fatal: the operating system's random source failed");
    std::abort();
  }
}

// Small requests (nonces, identifiers) are served from a per-thread block drawn from the source
// 4 KiB at a time: one draw costs a few microseconds, most of it fixed. A forked child must
// never hand out bytes its parent also holds, so a fork discards every thread's block.
constexpr size_t kBlock = 4096;
constexpr size_t kSmall = 64;
std::atomic<unsigned> fork_generation{0};

struct Block {
  std::array<unsigned char, kBlock> bytes;
  size_t used = kBlock;
  unsigned generation = 0;
};

void take_small(unsigned char* out, size_t count) {
  static const bool registered = [] {
    pthread_atfork(nullptr, nullptr, [] { fork_generation.fetch_add(1); });
    return true;
  }();
  (void)registered;
  thread_local Block block;
  const unsigned generation = fork_generation.load(std::memory_order_relaxed);
  if (block.used + count > kBlock || block.generation != generation) {
    fill_from_source(block.bytes.data(), kBlock);
    block.used = 0;
    block.generation = generation;
  }
  std::copy_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(block.used), count, out);
  // Bytes handed out are not kept.
  std::fill_n(block.bytes.begin() + static_cast<std::ptrdiff_t>(block.used), count, 0);
  block.used += count;
}

}  // namespace

std::string random_bytes(size_t count) {
  std::string out(count, '\0');
  auto* data = reinterpret_cast<unsigned char*>(out.data());
  if (count <= kSmall) {
    take_small(data, count);
  } else {
    fill_from_source(data, count);
  }
  return out;
}

std::string uuid_v4() {
  std::string bytes = random_bytes(16);
  bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40);
  bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    const auto byte = static_cast<unsigned char>(bytes[i]);
    out += kHex[byte >> 4];
    out += kHex[byte & 0x0F];
  }
  return out;
}

}  // namespace quor::util
