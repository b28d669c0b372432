// The JSON reader on any bytes: it must never crash, and a value it reads must write and read
// back to the same canonical text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "canonical/canonical.h"
#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (bool track : {false, true}) {
    quor::canonical::JsonReader reader(input, track);
    auto value = reader.read_any();
    if (!value || !reader.finish()) continue;
    const std::string compact = quor::canonical::to_compact_json(*value);
    quor::canonical::JsonReader again(compact);
    auto reread = again.read_any();
    QUOR_FUZZ_CHECK(reread.has_value());
    QUOR_FUZZ_CHECK(quor::canonical::canonical_json(*reread) ==
                    quor::canonical::canonical_json(*value));
  }
  return 0;
}
