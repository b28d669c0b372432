/*
 * Parses a GGUF model file held in memory, either mapped read-only from disk or copied into a
 * 64-byte-aligned buffer, and indexes its metadata and tensors. A bounds-checked Cursor reads, in
 * order: the magic, the version, the tensor and metadata counts, each metadata entry, then each
 * tensor's name, shape, type and offset. Each count is checked against a fixed limit and against
 * the bytes still left before any loop runs over it. Array contents and tensor data are found by
 * offset or pointer into the file's bytes rather than copied, so a GgufFile must outlive every
 * view and data pointer it hands out.
 */
#include "explain/gguf_reader.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "explain/text_join.h"

namespace quor::explain {
namespace {

constexpr uint32_t kMagic = 0x46554747;  // "GGUF" read as a little-endian u32
// parse accepts tensors with one to four dimensions. Zero dimensions, or more than four, fail the
// file.
constexpr uint32_t kMaxDims = 4;

// block_elements values are stored in block_bytes bytes. A tensor's size is its element count
// divided by block_elements, multiplied by block_bytes.
struct TypeRow {
  uint32_t id;
  std::string_view name;
  uint32_t block_elements;
  uint32_t block_bytes;
};

// Sizes of the element types a GGUF file may name.
constexpr std::array<TypeRow, 31> kTypes = {{
    {0, "F32", 1, 4},         {1, "F16", 1, 2},         {2, "Q4_0", 32, 18},
    {3, "Q4_1", 32, 20},      {6, "Q5_0", 32, 22},      {7, "Q5_1", 32, 24},
    {8, "Q8_0", 32, 34},      {9, "Q8_1", 32, 36},      {10, "Q2_K", 256, 84},
    {11, "Q3_K", 256, 110},   {12, "Q4_K", 256, 144},   {13, "Q5_K", 256, 176},
    {14, "Q6_K", 256, 210},   {15, "Q8_K", 256, 292},   {16, "IQ2_XXS", 256, 66},
    {17, "IQ2_XS", 256, 74},  {18, "IQ3_XXS", 256, 98}, {19, "IQ1_S", 256, 50},
    {20, "IQ4_NL", 32, 18},   {21, "IQ3_S", 256, 110},  {22, "IQ2_S", 256, 82},
    {23, "IQ4_XS", 256, 136}, {24, "I8", 1, 1},         {25, "I16", 1, 2},
    {26, "I32", 1, 4},        {27, "I64", 1, 8},        {28, "F64", 1, 8},
    {29, "IQ1_M", 256, 56},   {30, "BF16", 1, 2},       {34, "TQ1_0", 256, 54},
    {35, "TQ2_0", 256, 66},
}};

// Bounds-checked little-endian reads over the mapped bytes.
class Cursor {
 public:
  // Borrows base without owning it. The position starts at zero and only ever moves forward.
  Cursor(const uint8_t* base, size_t size) : base_(base), size_(size) {}

  size_t pos() const { return pos_; }
  size_t remaining() const { return size_ - pos_; }

  template <class T>
  std::expected<T, std::string> read(std::string_view what) {
    // Reading through memcpy lets values sit at any offset, with no alignment needed. On failure
    // the position does not move.
    if (remaining() < sizeof(T)) return std::unexpected(truncated(what));
    T value;
    std::memcpy(&value, base_ + pos_, sizeof(T));
    pos_ += sizeof(T);
    return value;
  }

  std::expected<std::string_view, std::string> read_string(std::string_view what) {
    auto length = read<uint64_t>(what);
    if (!length) return std::unexpected(length.error());
    // The length is compared with the remaining bytes before any pointer is moved, so a huge
    // length read from the file cannot point past the end.
    if (*length > remaining()) return std::unexpected(truncated(what));
    // The view points into the file's bytes and copies nothing, so it stays valid only as long as
    // those bytes do.
    std::string_view text(reinterpret_cast<const char*>(base_ + pos_), *length);
    pos_ += *length;
    return text;
  }

  std::expected<void, std::string> skip(uint64_t bytes, std::string_view what) {
    if (bytes > remaining()) return std::unexpected(truncated(what));
    pos_ += bytes;
    return {};
  }

 private:
  // The byte given in the message is where the failed read started, because a failed read leaves
  // pos_ unchanged.
  std::string truncated(std::string_view what) const {
    return join_text("GGUF file truncated in ", what, " at byte ", pos_);
  }

  const uint8_t* base_;
  size_t size_;
  size_t pos_ = 0;
};

// Fixed size of a scalar value type; 0 for strings and arrays.
size_t scalar_size(GgufType type) {
  // read_value uses a size of 0 to send arrays of strings through its loop over each element.
  switch (type) {
    case GgufType::kU8:
    case GgufType::kI8:
    case GgufType::kBool:
      return 1;
    case GgufType::kU16:
    case GgufType::kI16:
      return 2;
    case GgufType::kU32:
    case GgufType::kI32:
    case GgufType::kF32:
      return 4;
    case GgufType::kU64:
    case GgufType::kI64:
    case GgufType::kF64:
      return 8;
    case GgufType::kString:
    case GgufType::kArray:
      return 0;
  }
  return 0;
}

// Accepts raw types from zero up to kF64's value. Anything larger is reported as an unknown type.
bool known_type(uint32_t type) { return type <= static_cast<uint32_t>(GgufType::kF64); }

std::expected<GgufValue, std::string> read_scalar(Cursor& cursor, GgufType type,
                                                  std::string_view key) {
  GgufValue value;
  value.type = type;
  // The description used in error messages is built once for each value, whatever the type.
  const std::string what = join_text("the value of ", key);
  auto fail = [](std::string error) { return std::unexpected(std::move(error)); };
  switch (type) {
    case GgufType::kU8: {
      auto v = cursor.read<uint8_t>(what);
      if (!v) return fail(v.error());
      value.u = *v;
      break;
    }
    case GgufType::kBool: {
      auto v = cursor.read<uint8_t>(what);
      if (!v) return fail(v.error());
      // Only the bytes 0 and 1 are bools. A byte of 2 fails the whole file.
      if (*v > 1) return fail(join_text("GGUF value of ", key, " is not a bool"));
      value.u = *v;
      break;
    }
    case GgufType::kI8: {
      auto v = cursor.read<int8_t>(what);
      if (!v) return fail(v.error());
      value.i = *v;
      break;
    }
    case GgufType::kU16: {
      auto v = cursor.read<uint16_t>(what);
      if (!v) return fail(v.error());
      value.u = *v;
      break;
    }
    case GgufType::kI16: {
      auto v = cursor.read<int16_t>(what);
      if (!v) return fail(v.error());
      value.i = *v;
      break;
    }
    case GgufType::kU32: {
      auto v = cursor.read<uint32_t>(what);
      if (!v) return fail(v.error());
      value.u = *v;
      break;
    }
    case GgufType::kI32: {
      auto v = cursor.read<int32_t>(what);
      if (!v) return fail(v.error());
      value.i = *v;
      break;
    }
    case GgufType::kF32: {
      auto v = cursor.read<float>(what);
      if (!v) return fail(v.error());
      value.f = *v;
      break;
    }
    case GgufType::kU64: {
      auto v = cursor.read<uint64_t>(what);
      if (!v) return fail(v.error());
      value.u = *v;
      break;
    }
    case GgufType::kI64: {
      auto v = cursor.read<int64_t>(what);
      if (!v) return fail(v.error());
      value.i = *v;
      break;
    }
    case GgufType::kF64: {
      auto v = cursor.read<double>(what);
      if (!v) return fail(v.error());
      value.f = *v;
      break;
    }
    case GgufType::kString: {
      auto v = cursor.read_string(what);
      if (!v) return fail(v.error());
      value.text = *v;
      break;
    }
    case GgufType::kArray:
      // read_value never passes kArray here, so this branch keeps the switch exhaustive by
      // failing.
      return fail(join_text("GGUF value of ", key, " nests arrays"));
  }
  return value;
}

std::expected<GgufValue, std::string> read_value(Cursor& cursor, uint32_t raw_type,
                                                 std::string_view key) {
  if (!known_type(raw_type)) {
    return std::unexpected(join_text("GGUF value of ", key, " has unknown type ", raw_type));
  }
  const auto type = static_cast<GgufType>(raw_type);
  // Scalars are read in full. Arrays are only checked and skipped, recording where their elements
  // start so that get_string_array can read them again later.
  if (type != GgufType::kArray) return read_scalar(cursor, type, key);

  GgufValue value;
  value.type = type;
  const std::string what = join_text("the array ", key);
  auto element = cursor.read<uint32_t>(what);
  if (!element) return std::unexpected(element.error());
  // An element type must be a known scalar or a string. Arrays nested inside arrays are refused.
  if (!known_type(*element) || *element == static_cast<uint32_t>(GgufType::kArray)) {
    return std::unexpected(join_text("GGUF array ", key, " has element type ", *element));
  }
  auto count = cursor.read<uint64_t>(what);
  if (!count) return std::unexpected(count.error());
  // The count is checked against the limit before it is used in any size arithmetic or loop.
  if (*count > kMaxGgufArrayLength) {
    return std::unexpected(join_text("GGUF array ", key, " has ", *count,
                                     " elements, more than the limit of ", kMaxGgufArrayLength));
  }
  value.element_type = static_cast<GgufType>(*element);
  value.count = *count;
  value.element_offset = cursor.pos();
  if (const size_t size = scalar_size(value.element_type); size != 0) {
    // count * size may overflow: compare by division instead.
    if (*count > cursor.remaining() / size) {
      return std::unexpected(join_text("GGUF file truncated in ", what));
    }
    // With the overflow check passed, this is exact: 1000 u32 elements skip 4000 bytes.
    if (auto skipped = cursor.skip(*count * size, what); !skipped) {
      return std::unexpected(skipped.error());
    }
  } else {
    // Strings: each is at least its 8-byte length, which bounds the loop by the file size.
    if (*count > cursor.remaining() / 8) {
      return std::unexpected(join_text("GGUF file truncated in ", what));
    }
    for (uint64_t i = 0; i < *count; ++i) {
      // Each string is read only to step past it and check its length against the remaining bytes.
      // The texts themselves are not kept.
      if (auto text = cursor.read_string(what); !text) return std::unexpected(text.error());
    }
  }
  return value;
}

// Produces a message such as "metadata general.alignment is not u32 but string".
std::string type_mismatch(std::string_view key, std::string_view wanted, GgufType found) {
  return join_text("metadata ", key, " is not ", wanted, " but ", gguf_type_name(found));
}

}  // namespace

std::string_view gguf_type_name(GgufType type) {
  switch (type) {
    case GgufType::kU8:
      return "u8";
    case GgufType::kI8:
      return "i8";
    case GgufType::kU16:
      return "u16";
    case GgufType::kI16:
      return "i16";
    case GgufType::kU32:
      return "u32";
    case GgufType::kI32:
      return "i32";
    case GgufType::kF32:
      return "f32";
    case GgufType::kBool:
      return "bool";
    case GgufType::kString:
      return "string";
    case GgufType::kArray:
      return "array";
    case GgufType::kU64:
      return "u64";
    case GgufType::kI64:
      return "i64";
    case GgufType::kF64:
      return "f64";
  }
  return "unknown";
}

TensorTypeInfo tensor_type_info(uint32_t type) {
  for (const TypeRow& row : kTypes) {
    if (row.id == type) {
      // Only these type ids are marked supported. Other types in the table still parse and report
      // their block sizes.
      const bool supported = type == 0 || type == 1 || type == 8 || type == 12 || type == 14;
      return {row.name, row.block_elements, row.block_bytes, supported};
    }
  }
  // An id missing from the table gives a default info, and parse treats its block_elements of zero
  // as an unknown type.
  return {};
}

// owned_ holds memory from aligned_alloc, which must be released with free.
void GgufFile::FreeBytes::operator()(uint8_t* p) const { std::free(p); }

GgufFile::~GgufFile() {
  // Only a mapped file is unmapped here. Bytes from from_bytes are freed by owned_'s deleter
  // instead.
  if (mapped_) munmap(const_cast<uint8_t*>(base_), size_);
}

std::expected<std::shared_ptr<GgufFile>, std::string> GgufFile::open(const std::string& path) {
  // O_CLOEXEC stops the descriptor from being inherited by child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(join_text(path, ": ", std::strerror(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    // errno is saved before close runs, because close may overwrite it.
    const int error = errno;
    ::close(fd);
    return std::unexpected(join_text(path, ": ", std::strerror(error)));
  }
  // Directories, devices and other files that are not regular are refused before mapping.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(join_text(path, ": not a regular file"));
  }
  std::shared_ptr<GgufFile> file(new GgufFile());
  file->size_ = static_cast<size_t>(st.st_size);
  // An empty file is not mapped, because mmap refuses a length of zero. parse then fails reading
  // the magic, since no bytes remain.
  if (file->size_ > 0) {
    void* map = mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(join_text(path, ": mmap: ", std::strerror(error)));
    }
    file->base_ = static_cast<const uint8_t*>(map);
    file->mapped_ = true;
  }
  ::close(fd);  // the mapping keeps the file's pages
  // Parse errors get the path as a prefix. Returning early drops file, and its destructor unmaps
  // the bytes.
  if (auto parsed = file->parse_guarded(); !parsed) {
    return std::unexpected(join_text(path, ": ", parsed.error()));
  }
  return file;
}

std::expected<std::shared_ptr<GgufFile>, std::string> GgufFile::from_bytes(std::string_view bytes) {
  std::shared_ptr<GgufFile> file(new GgufFile());
  file->size_ = bytes.size();
  // Over-aligned so that tensor data keeps the alignment it has in the file.
  const size_t capacity = (bytes.size() / 64 + 1) * 64;
  file->owned_.reset(static_cast<uint8_t*>(std::aligned_alloc(64, capacity)));
  // A failed allocation is reported here, before a null pointer can reach memcpy or the parser.
  if (!file->owned_) return std::unexpected("out of memory");
  std::memcpy(file->owned_.get(), bytes.data(), bytes.size());
  file->base_ = file->owned_.get();
  // No path exists for in-memory bytes, so parse errors are passed on without a prefix.
  if (auto parsed = file->parse_guarded(); !parsed) return std::unexpected(parsed.error());
  return file;
}

// Turns a failed allocation while the metadata map or the tensor index is growing into an ordinary
// error.
std::expected<void, std::string> GgufFile::parse_guarded() {
  try {
    return parse();
  } catch (const std::bad_alloc&) {
    return std::unexpected("out of memory while reading the GGUF header");
  }
}

std::expected<void, std::string> GgufFile::parse() {
  Cursor cursor(base_, size_);
  auto magic = cursor.read<uint32_t>("the magic");
  if (!magic) return std::unexpected(magic.error());
  if (*magic != kMagic) return std::unexpected("not a GGUF file (bad magic)");
  auto version = cursor.read<uint32_t>("the version");
  if (!version) return std::unexpected(version.error());
  // Only version 3 is accepted. version_ is set only once that check passes.
  if (*version != 3) return std::unexpected(join_text("GGUF version ", *version, " is not 3"));
  version_ = *version;
  auto tensor_count = cursor.read<uint64_t>("the tensor count");
  if (!tensor_count) return std::unexpected(tensor_count.error());
  auto kv_count = cursor.read<uint64_t>("the metadata count");
  if (!kv_count) return std::unexpected(kv_count.error());
  // Both counts are checked against their limits before either loop starts.
  if (*tensor_count > kMaxGgufTensors) {
    return std::unexpected(join_text("GGUF file has ", *tensor_count,
                                     " tensors, more than the limit of ", kMaxGgufTensors));
  }
  if (*kv_count > kMaxGgufMetadata) {
    return std::unexpected(join_text("GGUF file has ", *kv_count,
                                     " metadata keys, more than the limit of ", kMaxGgufMetadata));
  }

  // Each entry takes at least 12 bytes (key length and type): the count is bounded by the file.
  if (*kv_count > cursor.remaining() / 12) {
    return std::unexpected("GGUF file truncated in the metadata");
  }
  for (uint64_t n = 0; n < *kv_count; ++n) {
    auto key = cursor.read_string("a metadata key");
    if (!key) return std::unexpected(key.error());
    auto type = cursor.read<uint32_t>(join_text("the type of ", *key));
    if (!type) return std::unexpected(type.error());
    auto value = read_value(cursor, *type, *key);
    if (!value) return std::unexpected(value.error());
    // A repeated key fails the file, rather than letting either the first or the last value win.
    if (!metadata_.emplace(std::string(*key), *value).second) {
      return std::unexpected(join_text("duplicate metadata key ", *key));
    }
  }

  // Read after all the metadata and before the tensor index, so offsets are checked against the
  // file's own alignment. When the key is absent, alignment_ keeps its initial value.
  if (const GgufValue* align = find("general.alignment")) {
    if (align->type != GgufType::kU32) {
      return std::unexpected(type_mismatch("general.alignment", "u32", align->type));
    }
    // x & (x - 1) clears the lowest set bit, so the result is zero only for a power of two: 32 &
    // 31 is 0, but 48 & 47 is 32.
    if (align->u == 0 || (align->u & (align->u - 1)) != 0) {
      return std::unexpected(join_text("general.alignment ", align->u, " is not a power of two"));
    }
    alignment_ = align->u;
  }

  // Each tensor entry takes at least 8 + 4 + 4 + 8 bytes. An entry takes several times that in
  // memory, so nothing is reserved from the count: the index grows as entries are read.
  if (*tensor_count > cursor.remaining() / 24) {
    return std::unexpected("GGUF file truncated in the tensor index");
  }
  for (uint64_t n = 0; n < *tensor_count; ++n) {
    TensorInfo info;
    auto name = cursor.read_string("a tensor name");
    if (!name) return std::unexpected(name.error());
    info.name = std::string(*name);
    const std::string what = join_text("tensor ", info.name);
    auto n_dims = cursor.read<uint32_t>(what);
    if (!n_dims) return std::unexpected(n_dims.error());
    // Outside 1 to kMaxDims dimensions, the shape is refused before any dimension is read.
    if (*n_dims == 0 || *n_dims > kMaxDims) {
      return std::unexpected(join_text("tensor ", info.name, " has ", *n_dims, " dimensions"));
    }
    uint64_t elements = 1;
    for (uint32_t d = 0; d < *n_dims; ++d) {
      auto dim = cursor.read<uint64_t>(what);
      if (!dim) return std::unexpected(dim.error());
      // A zero dimension, or a product that overflows 64 bits, is refused. Dimensions 4096 and
      // 32000 give 131072000 elements.
      if (*dim == 0 || __builtin_mul_overflow(elements, *dim, &elements)) {
        return std::unexpected(join_text("tensor ", info.name, " has an impossible shape"));
      }
      info.dims.push_back(*dim);
    }
    info.elements = elements;
    auto type = cursor.read<uint32_t>(what);
    if (!type) return std::unexpected(type.error());
    info.type = *type;
    auto offset = cursor.read<uint64_t>(what);
    if (!offset) return std::unexpected(offset.error());
    info.offset = *offset;

    const TensorTypeInfo type_info = tensor_type_info(info.type);
    if (type_info.block_elements == 0) {
      return std::unexpected(join_text("tensor ", info.name, " has unknown type ", info.type));
    }
    // The first dimension is the row and must hold whole blocks. For a type with 256-element
    // blocks, a row of 4096 is 16 blocks, while a row of 100 is refused.
    if (info.dims[0] % type_info.block_elements != 0) {
      return std::unexpected(join_text("tensor ", info.name, " rows of ", info.dims[0],
                                       " are not whole ", type_info.name, " blocks"));
    }
    // elements / block * bytes cannot overflow once elements fits and bytes <= 292.
    const uint64_t blocks = info.elements / type_info.block_elements;
    // Worked example: 4096 elements of a type with 32-element, 34-byte blocks make 128 blocks,
    // which is 4352 bytes.
    if (__builtin_mul_overflow(blocks, uint64_t{type_info.block_bytes}, &info.bytes)) {
      return std::unexpected(join_text("tensor ", info.name, " is too large"));
    }
    // Offsets are relative to the start of the data section and must be multiples of the
    // alignment.
    if (info.offset % alignment_ != 0) {
      return std::unexpected(join_text("tensor ", info.name, " offset is not aligned"));
    }
    // The index maps each name to its position in tensors_. That position is taken before the
    // push, so it is the new entry's position.
    if (!tensor_index_.emplace(info.name, tensors_.size()).second) {
      return std::unexpected(join_text("duplicate tensor ", info.name));
    }
    tensors_.push_back(std::move(info));
  }

  // The data section starts at the next multiple of the alignment.
  const uint64_t data_start = (cursor.pos() + alignment_ - 1) / alignment_ * alignment_;
  // A file with no tensors may end right after its header. Only a file that has tensors must reach
  // the start of the data, for example 1024 for a header ending at 1000 with alignment 32.
  if (data_start > size_ && !tensors_.empty()) {
    return std::unexpected("GGUF file truncated before its tensor data");
  }
  for (TensorInfo& info : tensors_) {
    uint64_t end = 0;
    // Both sums are checked for overflow, so a huge offset cannot wrap around to a value below
    // size_. Each tensor must end at or before the end of the file.
    if (__builtin_add_overflow(data_start, info.offset, &end) ||
        __builtin_add_overflow(end, info.bytes, &end) || end > size_) {
      return std::unexpected(join_text("tensor ", info.name, " lies past the end of the file"));
    }
    // data points into the mapped or owned bytes and is valid only while this GgufFile lives.
    info.data = base_ + data_start + info.offset;
  }
  return {};
}

bool GgufFile::has(std::string_view key) const { return metadata_.contains(key); }

// The pointer refers into metadata_ and stays valid while the file lives.
const GgufValue* GgufFile::find(std::string_view key) const {
  const auto it = metadata_.find(key);
  return it == metadata_.end() ? nullptr : &it->second;
}

std::expected<uint32_t, std::string> GgufFile::get_u32(std::string_view key) const {
  const GgufValue* value = find(key);
  if (!value) return std::unexpected(join_text("cannot find ", key, " in metadata"));
  if (value->type != GgufType::kU32) return std::unexpected(type_mismatch(key, "u32", value->type));
  // The type check ensures that u holds a value read as a u32, so this narrowing loses nothing.
  return static_cast<uint32_t>(value->u);
}

std::expected<float, std::string> GgufFile::get_f32(std::string_view key) const {
  const GgufValue* value = find(key);
  if (!value) return std::unexpected(join_text("cannot find ", key, " in metadata"));
  if (value->type != GgufType::kF32) return std::unexpected(type_mismatch(key, "f32", value->type));
  // The stored value was read as a 4-byte float, so narrowing it back is exact.
  return static_cast<float>(value->f);
}

std::expected<std::string_view, std::string> GgufFile::get_string(std::string_view key) const {
  const GgufValue* value = find(key);
  if (!value) return std::unexpected(join_text("cannot find ", key, " in metadata"));
  if (value->type != GgufType::kString) {
    return std::unexpected(type_mismatch(key, "string", value->type));
  }
  // The returned view is valid only while this GgufFile lives.
  return value->text;
}

std::expected<std::vector<std::string_view>, std::string> GgufFile::get_string_array(
    std::string_view key) const {
  const GgufValue* value = find(key);
  if (!value) return std::unexpected(join_text("cannot find ", key, " in metadata"));
  if (value->type != GgufType::kArray || value->element_type != GgufType::kString) {
    return std::unexpected(type_mismatch(key, "an array of strings", value->type));
  }
  // Bounds were checked when the header was read.
  Cursor cursor(base_ + value->element_offset, size_ - value->element_offset);
  std::vector<std::string_view> out;  // grown as read: a view is twice an empty string's bytes
  // Dereferencing without a check relies on the header pass having already read these same strings
  // successfully.
  for (uint64_t i = 0; i < value->count; ++i) out.push_back(*cursor.read_string(key));
  return out;
}

std::expected<const TensorInfo*, std::string> GgufFile::tensor(std::string_view name) const {
  const auto it = tensor_index_.find(name);
  if (it == tensor_index_.end()) return std::unexpected(join_text("cannot find tensor ", name));
  // The pointer refers into tensors_, which only parse adds to, and is valid while the file lives.
  return &tensors_[it->second];
}

}  // namespace quor::explain
