#include "explain/gguf_reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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
  EXPECT_EQ(f.find("t.ints")->count, 3u);
  EXPECT_EQ(f.find("t.ints")->element_type, GgufType::kI32);
  const auto t = f.tensor("w");
  ASSERT_TRUE(t.has_value()) << t.error();
  EXPECT_EQ((*t)->rows(), 2u);
  EXPECT_EQ((*t)->bytes, 256u);
}

TEST(GgufReader, GettersRefuseAMissingKeyOrAnotherType) {
  auto file = GgufFile::from_bytes(every_type_file().bytes());
  ASSERT_TRUE(file);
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
  w.set_alignment(64);
  w.add_tensor("a", {32}, 0, std::string(128, '\1'));
  w.add_tensor("b", {32}, 0, std::string(128, '\2'));
  auto file = GgufFile::from_bytes(w.bytes());
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ((*file)->alignment(), 64u);
  EXPECT_EQ((*(*file)->tensor("b"))->offset, 128u);
  EXPECT_EQ((*(*file)->tensor("b"))->data[0], 2);

  GgufWriter odd;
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
         w.add_tensor("q", {100, 1}, 12, std::string(144, 0));
       },
       "tensor q rows of 100 are not whole Q4_K blocks"},
      {"unknown tensor type", [](GgufWriter& w) { w.add_tensor("q", {32}, 99, ""); },
       "tensor q has unknown type 99"},
      {"data past the end", [](GgufWriter& w) { w.add_tensor("q", {64}, 0, std::string(4, 0)); },
       "tensor q lies past the end of the file"},
      {"dims product overflows",
       [](GgufWriter& w) {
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
  std::string html = "<html><body>Bad gateway</body></html>";
  EXPECT_EQ(GgufFile::from_bytes(html).error(), "not a GGUF file (bad magic)");
  bytes[4] = 2;
  EXPECT_EQ(GgufFile::from_bytes(bytes).error(), "GGUF version 2 is not 3");
}

// Every prefix of a valid file is refused with a text; none is read past its end.
TEST(GgufReader, EveryTruncationIsRefused) {
  const std::string bytes = every_type_file().bytes();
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
  const size_t header = bytes.size() - 256;
  for (size_t i = 0; i < header; ++i) {
    for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xff}}) {
      std::string damaged = bytes;
      damaged[i] = static_cast<char>(damaged[i] ^ flip);
      auto file = GgufFile::from_bytes(damaged);
      if (!file) continue;
      for (const TensorInfo& t : (*file)->tensors()) {
        ASSERT_GE(t.data, (*file)->base());
        ASSERT_LE(t.data + t.bytes, (*file)->base() + (*file)->file_size());
      }
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__)
// The "VmSize" of this process, in bytes; 0 when it cannot be read.
uint64_t address_space_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmSize:")) return std::stoull(line.substr(7)) * 1024;
  }
  return 0;
}
#endif

// A tensor count as large as the bytes after it allow, over bytes that hold no entry: refused
// with the reader's text, in a child whose address space has room for the file and a little
// more, not for an index reserved from the count (an entry takes about four times its smallest
// size on disk).
TEST(GgufReader, HugeCountsAreRefusedUnderAMemoryLimit) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer's shadow memory defeats an address-space limit";
#else
  constexpr uint64_t kEntryBytes = 64 << 20;
  std::string bytes = "GGUF";
  const auto append = [&bytes](auto value) {
    bytes.append(reinterpret_cast<const char*>(&value), sizeof(value));
  };
  append(uint32_t{3});
  append(uint64_t{kEntryBytes / 24});  // tensors: the most the bytes left allow
  append(uint64_t{0});                 // metadata
  bytes.append(kEntryBytes, '\xff');   // the first name's length lies beyond the file
  const uint64_t limit = address_space_bytes() + kEntryBytes + (32 << 20);
  ASSERT_GT(limit, kEntryBytes + (32 << 20));

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const rlimit address_space{limit, limit};
    if (::setrlimit(RLIMIT_AS, &address_space) != 0) ::_exit(2);
    try {
      auto file = GgufFile::from_bytes(bytes);
      ::_exit(!file && file.error() == "GGUF file truncated in a tensor name at byte 32" ? 0 : 1);
    } catch (const std::bad_alloc&) {
      ::_exit(3);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another outcome, 2: no limit, 3: out of memory";
#endif
}

}  // namespace
}  // namespace quor::explain
