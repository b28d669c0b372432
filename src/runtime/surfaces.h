#pragma once

#include "canonical/json.h"

namespace quor::runtime {

// The payload carries data surfaces: its member "data_surfaces" is a non-empty JSON list (a
// text, an object or an empty list does not count).
bool data_surfaces_present(const canonical::Json& payload);

}  // namespace quor::runtime
