#pragma once

// Texts in tests: the gateway's JSON answers, long texts, what a text contains.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "canonical/json_reader.h"

namespace quor::test_support {

inline const std::string kJson = "Content-Type: application/json";
inline const std::vector<std::string> kJsonHeaders = {kJson};

// The value of a text that must be JSON; a failure of the calling test (and null) otherwise.
inline canonical::Json parse(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  EXPECT_TRUE(value.has_value()) << "not JSON: " << text;
  return value ? *value : canonical::Json();
}

// `unit` written `times` times.
inline std::string repeat(std::string_view unit, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += unit;
  return out;
}

inline bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

}  // namespace quor::test_support
