#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace quor::explain {

// Value types of GGUF metadata, by their numbers in the file.
enum class GgufType : uint32_t {
  kU8 = 0,
  kI8 = 1,
  kU16 = 2,
  kI16 = 3,
  kU32 = 4,
  kI32 = 5,
  kF32 = 6,
  kBool = 7,
  kString = 8,
  kArray = 9,
  kU64 = 10,
  kI64 = 11,
  kF64 = 12,
};

std::string_view gguf_type_name(GgufType type);

// Tensor element types by their numbers in the file. Only the first five are run; the others
// are known so that their sizes can be checked and their names shown when they are refused.
enum class TensorType : uint32_t {
  kF32 = 0,
  kF16 = 1,
  kQ8_0 = 8,
  kQ4_K = 12,
  kQ6_K = 14,
};

struct TensorTypeInfo {
  std::string_view name;        // "Q4_K", ...
  uint32_t block_elements = 0;  // 0 for a number no type has
  uint32_t block_bytes = 0;
  bool supported = false;  // one of F32, F16, Q8_0, Q4_K, Q6_K
};
TensorTypeInfo tensor_type_info(uint32_t type);

// One metadata value. Scalars are decoded; a string is a view into the mapped file; an array
// keeps its element type, its count and where its elements start.
struct GgufValue {
  GgufType type = GgufType::kU8;
  uint64_t u = 0;                         // unsigned integers and bool
  int64_t i = 0;                          // signed integers
  double f = 0;                           // floats
  std::string_view text;                  // strings
  GgufType element_type = GgufType::kU8;  // arrays
  uint64_t count = 0;
  size_t element_offset = 0;  // file offset of the first element
};

struct TensorInfo {
  std::string name;
  std::vector<uint64_t> dims;  // dims[0] is the row length (innermost)
  uint32_t type = 0;
  uint64_t offset = 0;  // from the start of the data section
  uint64_t elements = 0;
  uint64_t bytes = 0;
  const uint8_t* data = nullptr;  // into the read-only mapping

  uint64_t rows() const { return dims.empty() ? 0 : elements / dims[0]; }
};

// Counts beyond any model this program runs (Qwen3-0.6B has 311 tensors, a few dozen metadata
// keys and a vocabulary of 151,936 tokens). A larger count is refused before anything it counts
// is read, so a crafted header cannot make the index take memory or time without bound.
inline constexpr uint64_t kMaxGgufTensors = 65'536;
inline constexpr uint64_t kMaxGgufMetadata = 65'536;
inline constexpr uint64_t kMaxGgufArrayLength = 1'048'576;

// A GGUF file of version 3, mapped read-only. Every length, count, offset and size in the
// header is checked against the file size before it is used, so a truncated or damaged file
// is refused with a text and never read out of bounds; so are counts over the limits above,
// and running out of memory while indexing is a refusal with a text, not an exception. The
// mapping lives as long as the reader (and any shared copy of it).
class GgufFile {
 public:
  // Maps and reads the header, the metadata and the tensor index. The file may be closed
  // afterwards; the mapping stays.
  static std::expected<std::shared_ptr<GgufFile>, std::string> open(const std::string& path);
  // Reads an image held in memory (tests): the bytes are copied.
  static std::expected<std::shared_ptr<GgufFile>, std::string> from_bytes(std::string_view bytes);

  ~GgufFile();
  GgufFile(const GgufFile&) = delete;
  GgufFile& operator=(const GgufFile&) = delete;

  uint32_t version() const { return version_; }
  uint64_t alignment() const { return alignment_; }

  bool has(std::string_view key) const;
  const GgufValue* find(std::string_view key) const;
  // Typed getters: a missing key gives "cannot find {} in metadata"; a value of another type
  // names the key, the type wanted and the type found.
  std::expected<uint32_t, std::string> get_u32(std::string_view key) const;
  std::expected<float, std::string> get_f32(std::string_view key) const;
  std::expected<std::string_view, std::string> get_string(std::string_view key) const;
  // The elements of an array of strings.
  std::expected<std::vector<std::string_view>, std::string> get_string_array(
      std::string_view key) const;

  const std::vector<TensorInfo>& tensors() const { return tensors_; }
  // The tensor by name, or "cannot find tensor {}".
  std::expected<const TensorInfo*, std::string> tensor(std::string_view name) const;

  size_t file_size() const { return size_; }
  const uint8_t* base() const { return base_; }

 private:
  GgufFile() = default;
  std::expected<void, std::string> parse();
  std::expected<void, std::string> parse_guarded();  // parse(), out of memory as a refusal

  const uint8_t* base_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
  struct FreeBytes {
    void operator()(uint8_t* p) const;
  };
  std::unique_ptr<uint8_t, FreeBytes> owned_;
  uint32_t version_ = 0;
  uint64_t alignment_ = 32;
  std::map<std::string, GgufValue, std::less<>> metadata_;
  std::vector<TensorInfo> tensors_;
  std::map<std::string, size_t, std::less<>> tensor_index_;
};

}  // namespace quor::explain
