// The GGUF reader on any bytes: it never crashes nor reads outside the file, refuses what it
// cannot read with a text, keeps within its count limits, and takes no memory from a count that
// the bytes do not back (under libFuzzer, its allocation limit reports an index reserved from a
// count read from the file).
// Built with only the standard library and the reader.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "explain/gguf_reader.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quor::explain::GgufFile;
  auto file = GgufFile::from_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file) {
    QUOR_FUZZ_CHECK(!file.error().empty());
    return 0;
  }
  const GgufFile& f = **file;
  QUOR_FUZZ_CHECK(f.tensors().size() <= quor::explain::kMaxGgufTensors);
  for (const quor::explain::TensorInfo& tensor : f.tensors()) {
    QUOR_FUZZ_CHECK(tensor.data >= f.base());
    QUOR_FUZZ_CHECK(tensor.bytes <= f.file_size());
    QUOR_FUZZ_CHECK(tensor.data + tensor.bytes <= f.base() + f.file_size());
    const auto found = f.tensor(tensor.name);
    QUOR_FUZZ_CHECK(found.has_value() && *found == &tensor);
  }
  if (auto tokens = f.get_string_array("tokenizer.ggml.tokens")) {
    QUOR_FUZZ_CHECK(tokens->size() <= quor::explain::kMaxGgufArrayLength);
    for (const std::string_view token : *tokens) {
      QUOR_FUZZ_CHECK(token.data() >= reinterpret_cast<const char*>(f.base()));
      QUOR_FUZZ_CHECK(token.data() + token.size() <=
                      reinterpret_cast<const char*>(f.base()) + f.file_size());
    }
  }
  (void)f.get_string("general.architecture");
  return 0;
}
