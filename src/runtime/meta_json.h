#pragma once

#include <optional>
#include <string_view>

#include "canonical/json.h"
#include "store/store.h"

namespace quor::runtime {

// The JSON value stored as the text of meta `key`. The readers of the small meta-backed
// records never fail: a store failure, a missing row and a text that is not exactly one JSON
// value (surrounding white space allowed) all read as absent.
std::optional<canonical::Json> read_meta_json(const store::Store& store, std::string_view key);

}  // namespace quor::runtime
