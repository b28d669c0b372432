#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"

// Reading members of GitHub's answers without exceptions: a missing member, a value of another
// type, or a container that is not an object all read as absent.
namespace quor::github {

// The value at the chain of object keys, or nullptr.
const canonical::Json* member_at(const canonical::Json& value,
                                 std::initializer_list<std::string_view> keys);

// The text at the chain of keys, or nullptr when it is absent or not text.
const std::string* string_at(const canonical::Json& value,
                             std::initializer_list<std::string_view> keys);

// An integer member that fits a signed 64-bit value; numbers with a fraction or exponent form
// never count.
std::optional<int64_t> int64_at(const canonical::Json& value,
                                std::initializer_list<std::string_view> keys);

}  // namespace quor::github
