/*
 * Tests for the GGUF reader: GgufFile::from_bytes parses a version 3 header from a byte buffer
 * into metadata values and tensor descriptions that point into that buffer, or returns an error
 * text. Files are built with GgufWriter or by hand with gguf_head and array_head. They are then
 * read back and checked value by value, or damaged, truncated or inflated to check the exact
 * refusal text. The limit tests pin kMaxGgufTensors, kMaxGgufMetadata and kMaxGgufArrayLength from
 * both sides. One test reruns this binary in a child process under an address-space limit to check
 * that running out of memory ends in an error text.
 */
#include "explain/gguf_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <string>

#include "explain/gguf_writer_testing.h"
#include "support/expected_testing.h"

namespace quor::explain {
namespace {

using test_support::checked;
using testing::GgufWriter;

// One key of each value type, including a string array and an i32 array, plus one tensor of 32 by
// 2 F32 values whose 256 data bytes end the file; the byte-flip test relies on that.
GgufWriter every_type_file() {
  GgufWriter w;
  w.add_u8("t.u8", 200);
  w.add_i8("t.i8", -100);
  w.add_u16("t.u16", 60000);
  w.add_i16("t.i16", -30000);
  w.add_u32("t.u32", 4000000000u);
  w.add_i32("t.i32", -2000000000);
  w.add_f32("t.f32", 1.5f);
  w.add_bool("t.bool", true);
  w.add_string("t.string", "héllo");
  w.add_u64("t.u64", 1ull << 60);
  w.add_i64("t.i64", -(1ll << 60));
  w.add_f64("t.f64", -2.25);
  w.add_string_array("t.strings", {"a", "", "ccc"});
  w.add_i32_array("t.ints", {1, -2, 3});
  w.add_tensor("w", {32, 2}, 0, std::string(32 * 2 * 4, '\0'));
  return w;
}

TEST(GgufReader, ReadsAllThirteenValueTypes) {
  auto file = GgufFile::from_bytes(every_type_file().bytes());
  ASSERT_TRUE(file) << file.error();
  const GgufFile& f = **file;
  EXPECT_EQ(f.version(), 3u);
  // Integer values are read through the unsigned u or the signed i member according to their sign,
  // and a bool through u.
  EXPECT_EQ(f.find("t.u8")->u, 200u);
  EXPECT_EQ(f.find("t.i8")->i, -100);
  EXPECT_EQ(f.find("t.u16")->u, 60000u);
  EXPECT_EQ(f.find("t.i16")->i, -30000);
  EXPECT_EQ(checked(f.get_u32("t.u32")), 4000000000u);
  EXPECT_EQ(f.find("t.i32")->i, -2000000000);
  EXPECT_EQ(checked(f.get_f32("t.f32")), 1.5f);
  EXPECT_EQ(f.find("t.bool")->u, 1u);
  EXPECT_EQ(checked(f.get_string("t.string")), "héllo");
  EXPECT_EQ(f.find("t.u64")->u, 1ull << 60);
  EXPECT_EQ(f.find("t.i64")->i, -(1ll << 60));
  EXPECT_EQ(f.find("t.f64")->f, -2.25);
  EXPECT_EQ(checked(f.get_string_array("t.strings")),
            (std::vector<std::string_view>{"a", "", "ccc"}));
  // For an array, find gives the element count and element type instead of the elements.
  EXPECT_EQ(f.find("t.ints")->count, 3u);
  EXPECT_EQ(f.find("t.ints")->element_type, GgufType::kI32);
  const auto t = f.tensor("w");
  ASSERT_TRUE(t.has_value()) << t.error();
  // The first of the dims {32, 2} is the row length, so there are 2 rows, and 32 × 2 × 4 bytes
  // gives 256.
  EXPECT_EQ((*t)->rows(), 2u);
  EXPECT_EQ((*t)->bytes, 256u);
}

TEST(GgufReader, GettersRefuseAMissingKeyOrAnotherType) {
  auto file = GgufFile::from_bytes(every_type_file().bytes());
  ASSERT_TRUE(file);
  // The error texts are compared whole; each names the key, the wanted type and the found type.
  EXPECT_EQ((*file)->get_u32("qwen3.block_count").error(),
            "cannot find qwen3.block_count in metadata");
  EXPECT_EQ((*file)->get_u32("t.i32").error(), "metadata t.i32 is not u32 but i32");
  EXPECT_EQ((*file)->get_f32("t.f64").error(), "metadata t.f64 is not f32 but f64");
  EXPECT_EQ((*file)->get_string("t.u8").error(), "metadata t.u8 is not string but u8");
  EXPECT_FALSE((*file)->get_string_array("t.ints"));
  EXPECT_EQ((*file)->tensor("nope").error(), "cannot find tensor nope");
}

TEST(GgufReader, HonoursTheAlignmentKey) {
  GgufWriter w;
  // With 64-byte alignment the first tensor's 128 bytes end exactly on a boundary, so b starts at
  // offset 128 with no padding. Reading b's first byte checks that its data points at b's own
  // bytes, which are all 2.
  w.set_alignment(64);
  w.add_tensor("a", {32}, 0, std::string(128, '\1'));
  w.add_tensor("b", {32}, 0, std::string(128, '\2'));
  auto file = GgufFile::from_bytes(w.bytes());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ((*file)->alignment(), 64u);
  EXPECT_EQ((*(*file)->tensor("b"))->offset, 128u);
  EXPECT_EQ((*(*file)->tensor("b"))->data[0], 2);

  GgufWriter odd;
  // The alignment key must be a power of two, and 48 is refused as soon as the file is read.
  odd.add_u32("general.alignment", 48);
  EXPECT_EQ(GgufFile::from_bytes(odd.bytes()).error(),
            "general.alignment 48 is not a power of two");
}

TEST(GgufReader, RefusesImpossibleHeaders) {
  const struct {
    const char* what;
    std::function<void(GgufWriter&)> edit;
    const char* error;
  } kCases[] = {
      {"row not whole blocks",
       [](GgufWriter& w) {
         // A row of 100 values is not a whole number of blocks for this type, as the expected text
         // reports, whatever data follows it.
         w.add_tensor("q", {100, 1}, 12, std::string(144, 0));
       },
       "tensor q rows of 100 are not whole Q4_K blocks"},
      {"unknown tensor type", [](GgufWriter& w) { w.add_tensor("q", {32}, 99, ""); },
       "tensor q has unknown type 99"},
      {"data past the end", [](GgufWriter& w) { w.add_tensor("q", {64}, 0, std::string(4, 0)); },
       "tensor q lies past the end of the file"},
      {"dims product overflows",
       [](GgufWriter& w) {
         // 2^32 × 2^32 × 2 is 2^65, which does not fit in 64 bits, so the element count must be
         // caught before it wraps. A zero dimension below is refused with the same text.
         w.add_tensor("q", {1ull << 32, 1ull << 32, 2}, 0, "");
       },
       "tensor q has an impossible shape"},
      {"zero dim",
       [](GgufWriter& w) {
         w.add_tensor("q", {32, 0}, 0, "");
       },
       "tensor q has an impossible shape"},
      {"five dims",
       [](GgufWriter& w) {
         // Five dimensions are refused, and the text reports the count.
         w.add_tensor("q", {1, 1, 1, 1, 1}, 0, std::string(4, 0));
       },
       "tensor q has 5 dimensions"},
      {"unknown value type", [](GgufWriter& w) { w.add_raw("k", 13, ""); },
       "GGUF value of k has unknown type 13"},
      {"nested array",
       [](GgufWriter& w) { w.add_raw("k", 9, std::string("\x09\0\0\0\0\0\0\0\0\0\0\0", 12)); },
       "GGUF array k has element type 9"},
      {"bool out of range", [](GgufWriter& w) { w.add_raw("k", 7, std::string(1, '\x02')); },
       "GGUF value of k is not a bool"},
  };
  // Each case starts from an empty writer, so only its one edit can cause the refusal.
  for (const auto& c : kCases) {
    GgufWriter w;
    c.edit(w);
    auto file = GgufFile::from_bytes(w.bytes());
    ASSERT_FALSE(file) << c.what;
    EXPECT_EQ(file.error(), c.error) << c.what;
  }
}

TEST(GgufReader, RefusesBadMagicAndVersion) {
  std::string bytes = every_type_file().bytes();
  // An HTML error page, such as a failed download may return, is refused by its first four bytes
  // alone.
  std::string html = "<html><body>Bad gateway</body></html>";
  EXPECT_EQ(GgufFile::from_bytes(html).error(), "not a GGUF file (bad magic)");
  // Byte 4 is the low byte of the little-endian version field right after the four-byte magic, so
  // this turns version 3 into 2.
  bytes[4] = 2;
  EXPECT_EQ(GgufFile::from_bytes(bytes).error(), "GGUF version 2 is not 3");
}

// Every prefix of a valid file is refused with a text; none is read past its end.
TEST(GgufReader, EveryTruncationIsRefused) {
  const std::string bytes = every_type_file().bytes();
  // n stops one short of the full size, so every proper prefix is tried, including the empty one.
  for (size_t n = 0; n < bytes.size(); ++n) {
    // Cutting only the padding or the tail of the last tensor must also be caught.
    auto file = GgufFile::from_bytes(std::string_view(bytes).substr(0, n));
    EXPECT_FALSE(file) << "prefix of " << n << " bytes";
  }
}

// Flipping any byte of the header either still reads or is refused; never a crash, and never
// a tensor outside the file.
TEST(GgufReader, ByteFlipsNeverReadOutOfBounds) {
  const std::string bytes = every_type_file().bytes();
  // The last 256 bytes are the tensor's data, which may hold any value, so only the bytes before
  // it are flipped.
  const size_t header = bytes.size() - 256;
  for (size_t i = 0; i < header; ++i) {
    // The three masks flip the lowest bit, the highest bit and every bit of the byte.
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(damaged[i] ^ flip);
      auto file = GgufFile::from_bytes(damaged);
      if (!file) continue;
      // Whenever a damaged file still reads, the data of every tensor must lie within the buffer.
      for (const TensorInfo& t : (*file)->tensors()) {
        ASSERT_GE(t.data, (*file)->base());
        ASSERT_LE(t.data + t.bytes, (*file)->base() + (*file)->file_size());
      }
    }
  }
}

// The fixed part of a GGUF header: magic, version and the two counts.
std::string gguf_head(uint64_t tensors, uint64_t keys) {
  std::string bytes = "GGUF";
  const auto append = [&bytes](auto value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  // Version 3 is the version these files must carry, so the hand-built heads can fail only at
  // their counts.
  append(uint32_t{3});
  append(tensors);
  append(keys);
  return bytes;
}

// An array value's bytes: element type and count, with no element behind them.
std::string array_head(GgufType element, uint64_t count) {
  // Four bytes of element type, then an eight-byte count, each copied in host byte order.
  std::string bytes(12, '\0');
  const auto type = static_cast<uint32_t>(element);
  std::memcpy(bytes.data(), &type, 4);
  std::memcpy(bytes.data() + 4, &count, 8);
  return bytes;
}

// Counts no model this program runs comes near are refused with the count, before anything
// counted is read: the files end right after the count, and the texts are not truncations.
TEST(GgufReader, CountsBeyondAnyModelAreRefusedBeforeReading) {
  // Builds a file whose one key is an array value holding only array_head, so a count over the
  // limit must be refused before any element is looked for.
  const auto with_array = [](GgufType element, uint64_t count) {
    GgufWriter w;
    // Value type 9 is the array type, as the nested-array case's error text shows.
    w.add_raw("tokenizer.ggml.tokens", 9, array_head(element, count));
    return w.bytes();
  };
  const struct {
    const char* what;
    std::string bytes;
    std::string error;
  } kCases[] = {
      {"six million tiny tensors", gguf_head(6'000'000, 0),
       "GGUF file has 6000000 tensors, more than the limit of 65536"},
      {"one tensor over the limit", gguf_head(65'537, 0),
       "GGUF file has 65537 tensors, more than the limit of 65536"},
      {"the largest tensor count", gguf_head(UINT64_MAX, 0),
       "GGUF file has 18446744073709551615 tensors, more than the limit of 65536"},
      {"eight million metadata keys", gguf_head(0, 8'000'000),
       "GGUF file has 8000000 metadata keys, more than the limit of 65536"},
      {"one key over the limit", gguf_head(0, 65'537),
       "GGUF file has 65537 metadata keys, more than the limit of 65536"},
      {"strings one over the limit", with_array(GgufType::kString, kMaxGgufArrayLength + 1),
       "GGUF array tokenizer.ggml.tokens has 1048577 elements, more than the limit of 1048576"},
      {"the largest string count", with_array(GgufType::kString, UINT64_MAX),
       "GGUF array tokenizer.ggml.tokens has 18446744073709551615 elements, more than the limit "
       "of 1048576"},
      {"bytes one over the limit", with_array(GgufType::kU8, kMaxGgufArrayLength + 1),
       "GGUF array tokenizer.ggml.tokens has 1048577 elements, more than the limit of 1048576"},
  };
  // SCOPED_TRACE tags every failure in this iteration with the case name.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    auto file = GgufFile::from_bytes(c.bytes);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error(), c.error);
  }
}

// Up to the limits, files read: every key and every tensor, and a Qwen3-sized vocabulary.
TEST(GgufReader, CountsAtTheLimitsAreRead) {
  // Exactly kMaxGgufMetadata keys, from k0 upward, each a u8 whose value is n cut to one byte.
  std::string keys = gguf_head(0, kMaxGgufMetadata);
  for (uint64_t n = 0; n < kMaxGgufMetadata; ++n) {
    const std::string key = "k" + std::to_string(n);
    const uint64_t length = key.size();
    keys.append(reinterpret_cast<const char*>(&length), 8);
    keys += key;
    keys.append("\0\0\0\0", 4);  // u8
    keys += static_cast<char>(n);
  }
  auto with_keys = GgufFile::from_bytes(keys);
  ASSERT_TRUE(with_keys) << with_keys.error();
  // The last key, k65535, holds 65535 % 256 = 255.
  EXPECT_EQ((*with_keys)->find("k65535")->u, 65535u % 256);

  // Tensors of 32 floats, one after another.
  std::string tensors = gguf_head(kMaxGgufTensors, 0);
  const auto put = [&tensors](auto value) {
    tensors.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  // Each tensor is 32 F32 values, or 128 bytes, placed right after the one before it.
  for (uint64_t n = 0; n < kMaxGgufTensors; ++n) {
    const std::string name = "t" + std::to_string(n);
    put(uint64_t{name.size()});
    tensors += name;
    put(uint32_t{1});   // dimensions
    put(uint64_t{32});  // row length
    put(uint32_t{0});   // F32
    put(n * 128);       // offset
  }
  // Padding the header to a multiple of 32, the format's default alignment, puts the data section
  // where the offsets are counted from.
  tensors.resize((tensors.size() + 31) / 32 * 32, '\0');
  // 65,536 tensors × 128 bytes is 8 MiB of zeros.
  tensors.append(kMaxGgufTensors * 128, '\0');
  auto with_tensors = GgufFile::from_bytes(tensors);
  ASSERT_TRUE(with_tensors) << with_tensors.error();
  EXPECT_EQ((*with_tensors)->tensors().size(), kMaxGgufTensors);

  GgufWriter vocabulary;
  // 151,936 tokens is well below kMaxGgufArrayLength; the second array below sits exactly at that
  // limit.
  std::vector<std::string> tokens(151'936);
  for (size_t id = 0; id < tokens.size(); ++id) tokens[id] = std::to_string(id);
  vocabulary.add_string_array("tokenizer.ggml.tokens", tokens);
  // A u8 array of exactly kMaxGgufArrayLength elements, each byte 1, written raw after its head.
  vocabulary.add_raw(
      "bytes", 9,
      array_head(GgufType::kU8, kMaxGgufArrayLength) + std::string(kMaxGgufArrayLength, '\1'));
  auto with_vocabulary = GgufFile::from_bytes(vocabulary.bytes());
  ASSERT_TRUE(with_vocabulary) << with_vocabulary.error();
  const auto read = (*with_vocabulary)->get_string_array("tokenizer.ggml.tokens");
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), tokens.size());
  // The tokens are their ids as text, so the last one is 151935.
  EXPECT_EQ(read->back(), "151935");
  EXPECT_EQ((*with_vocabulary)->find("bytes")->count, kMaxGgufArrayLength);
}

#if !defined(__SANITIZE_ADDRESS__)
// The "VmSize" of this process, in bytes; 0 when it cannot be read.
uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // VmSize is given in kB after the seven-character prefix, hence the multiplication by 1024.
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}
#endif

// This variable is set only in the re-executed child, where it selects the branch that builds the
// file and reads it under the limit.
constexpr char kOutOfMemoryChild[] = "QUOR_GGUF_OUT_OF_MEMORY_CHILD";

// Within the limits a header may still ask for more memory than there is (here 65,536 keys of
// 1 KiB each, copied into the index): with an address space that has room for the file and a
// little more, reading ends in the reader's text, not in an exception. It runs in a fresh
// process of this binary, whose heap holds no memory freed by earlier tests to draw on.
TEST(GgufReader, RunningOutOfMemoryIsARefusal) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory defeats an address-space limit";
#else
  if (std::getenv(kOutOfMemoryChild) != nullptr) {
    std::string bytes = gguf_head(0, kMaxGgufMetadata);
    // Each key takes an 8-byte length, 1024 key bytes and 5 bytes of u8 type and value: 1037
    // bytes, or about 68 MB for all 65,536 keys.
    bytes.reserve(bytes.size() + kMaxGgufMetadata * (8 + 1024 + 5));
    for (uint64_t n = 0; n < kMaxGgufMetadata; ++n) {
      std::string key = std::to_string(n);
      // The number leads each key and dots fill the rest, so every key stays unique at 1024 bytes.
      key.resize(1024, '.');
      const uint64_t length = key.size();
      bytes.append(reinterpret_cast<const char*>(&length), 8);
      bytes += key;
      bytes.append("\0\0\0\0\0", 5);  // u8 0
    }
    // The limit allows what is mapped now, the file once more and 16 MiB (16 << 20 bytes). That is
    // less than another copy of the roughly 64 MiB of key text would need.
    const uint64_t limit = address_space_bytes() + bytes.size() + (16 << 20);
    const rlimit address_space{limit, limit};
    // The child exits 12 when VmSize could not be read or the limit could not be set, so a child
    // without a limit cannot pass.
    if (address_space_bytes() == 0 || ::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(12);
    // A bad_alloc escaping from_bytes exits 13, apart from 11 for any other outcome, so the parent
    // can tell the two failures apart.
    try {
      auto file = GgufFile::from_bytes(bytes);
      ::_exit(!file && file.error() == "out of memory while reading the GGUF header" ? 10 : 11);
    } catch (const std::bad_alloc&) {
      ::_exit(13);
    }
  }

  // The child replaces itself with this same binary through /proc/self/exe. The new process
  // therefore starts with a fresh heap and with the environment variable set.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv(kOutOfMemoryChild, "1", 1);
    // The child runs this test alone, whatever shard or report this run has.
    for (const char* name : {"GTEST_SHARD_INDEX", "GTEST_TOTAL_SHARDS", "GTEST_OUTPUT"}) {
      ::unsetenv(name);
    }
    // Only standard output goes to /dev/null; standard error stays visible.
    const int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, STDOUT_FILENO);  // the child's own test report
    ::execl("/proc/self/exe", "gguf_out_of_memory",
            "--gtest_filter=GgufReader.RunningOutOfMemoryIsARefusal", nullptr);
    ::_exit(14);
  }
  int status = 0;
  // waitpid must return this child; the status then tells an exit code apart from a signal.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  // Not 0: a child that ran no test must not pass.
  EXPECT_EQ(WEXITSTATUS(status), 10)
      << "11: another outcome, 12: no limit, 13: out of memory, 14: no fresh process";
#endif
}

}  // namespace
}  // namespace quor::explain
