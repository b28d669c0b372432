/*
 * Checks the generic record driver on a one-field record: an empty array names the expected count
 * as "1 element", a one-element array fills the field, and a second element fails as trailing
 * characters.
 */
#include "records/codec.h"

#include <gtest/gtest.h>

namespace quor::records {
namespace {

// A record of one field: its expectation text names "1 element", not "1 elements".
struct OneField {
  static constexpr std::string_view kTypeName = "OneField";
  std::string name;
  static std::span<const FieldSpec<OneField>> fields() {
    static const std::array<FieldSpec<OneField>, 1> kFields{field<&OneField::name>("name")};
    return kFields;
  }
};

TEST(RecordDriver, ShortArrayTextSaysElementInTheSingular) {
  // Column 2 is the closing bracket, where the reader finds the array too short.
  EXPECT_EQ(record_from_json<OneField>("[]").error().to_string(),
            "invalid length 0, expected struct OneField with 1 element at line 1 column 2");
  EXPECT_EQ(record_from_json<OneField>(R"(["a"])")->name, "a");
  EXPECT_EQ(record_from_json<OneField>(R"(["a","b"])").error().message, "trailing characters");
}

}  // namespace
}  // namespace quor::records
