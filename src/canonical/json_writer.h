#pragma once

#include <string>
#include <string_view>

#include "canonical/json.h"

namespace quor::canonical {

// Appends `text` as a JSON string: quotes, backslash escapes for '"' and '\\', \b \f \n \r \t,
// \u00xx (lowercase hex) for the other bytes below 0x20; everything else as UTF-8 unchanged.
// Invalid UTF-8 is written as U+FFFD per maximal subpart, so every written text reads back.
void append_json_string(std::string& out, std::string_view text);

// Appends the shortest round-trip text of a double: 1.0, 0.25, 1e+16, 1e-6, -0.0.
// NaN and infinities (which a value never holds) are written as null so writers never fail.
void append_double(std::string& out, double value);
std::string format_double(double value);

// Compact JSON text of a value: no whitespace, object keys in ascending bytewise order.
void append_json_value(std::string& out, const Json& value);
std::string to_compact_json(const Json& value);

// Indented JSON text: two spaces a level, one member or element per line, ": " between key and
// value, object keys in their stored (bytewise) order, empty containers as {} and [], strings
// and numbers as the compact writer writes them, no newline at the end.
std::string to_pretty_json(const Json& value);

}  // namespace quor::canonical
