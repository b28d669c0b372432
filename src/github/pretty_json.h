#pragma once

#include <string>

#include "canonical/json.h"

namespace quor::github {

// Indented JSON text: two spaces a level, one member or element per line, ": " between key and
// value, object keys in their stored (bytewise) order, empty containers as {} and [], strings
// and numbers as the compact writer writes them, no newline at the end.
std::string to_pretty_json(const canonical::Json& value);

}  // namespace quor::github
