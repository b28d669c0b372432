// The RFC 3339 reader on any text: never a crash, and a time it reads is written in a form
// that reads back to the same time.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_check.h"
#include "records/timestamp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto time = quor::records::parse_rfc3339(input);
  if (!time) {
    QUOR_FUZZ_CHECK(!time.error().empty());
    return 0;
  }
  const std::string written = quor::records::format_rfc3339(*time);
  auto again = quor::records::parse_rfc3339(written);
  QUOR_FUZZ_CHECK(again.has_value());
  QUOR_FUZZ_CHECK(quor::records::format_rfc3339(*again) == written);
  return 0;
}
