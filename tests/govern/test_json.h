#pragma once

#include <gtest/gtest.h>

#include <string_view>

#include "canonical/json.h"
#include "canonical/json_reader.h"

namespace quor::govern::testing {

// Parses JSON text with the project's reader (integers from 0 up become unsigned, as in every
// value the gateway builds). A malformed test literal fails the test.
inline canonical::Json parse_json(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  EXPECT_TRUE(value.has_value()) << "bad test JSON: " << text;
  return value ? *value : canonical::Json();
}

}  // namespace quor::govern::testing
