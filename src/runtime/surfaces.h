#pragma once

#include "canonical/json.h"

namespace quor::govern {

// The payload carries data surfaces: its member "data_surfaces" is a non-empty JSON list (a
// text, an object or an empty list does not count).
bool data_surfaces_present(const records::Json& payload);

}  // namespace quor::govern
