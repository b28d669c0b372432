#pragma once

#include <string>
#include <string_view>

#include "canonical/json.h"

namespace quor::canonical {

// The one canonical text of a value, used only as digest input: no whitespace, object members
// sorted by the unsigned bytes of their keys, compact escaping, exact integers, shortest doubles.
std::string canonical_json(const Json& value);

// "sha256:" + 64 lowercase hex digits of SHA-256 over `text`.
std::string sha256_digest_text(std::string_view text);

// "sha256:" + 64 lowercase hex digits of SHA-256 over canonical_json(value).
std::string digest_value(const Json& value);

}  // namespace quor::canonical
