#pragma once

#include <nlohmann/json.hpp>

namespace quor::canonical {

// The untyped JSON value. The std::map-backed nlohmann type keeps object keys in ascending
// bytewise order (std::string compares as unsigned bytes). Invariant kept by every producer
// in this code base: integers from 0 up are number_unsigned, negative ones number_integer,
// everything else number_float (finite). Never compare two values with ==: it says 1 == 1.0;
// compare their canonical text instead.
using Json = nlohmann::json;

}  // namespace quor::canonical
