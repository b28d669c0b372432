#pragma once

#include <optional>
#include <string_view>

#include "canonical/json.h"
#include "runtime/result.h"
#include "store/store.h"

namespace quor::runtime {

// Writes `value` as the text of meta `key`; a store failure as the Runtime reports it.
RuntimeResult<void> write_meta(store::Store& store, std::string_view key, std::string_view value);

// `text` as exactly one JSON value (surrounding white space allowed); absent when it is not.
std::optional<canonical::Json> meta_json(std::string_view text);

// The JSON value stored as the text of meta `key`: a missing row and a text that is not exactly
// one JSON value (surrounding white space allowed) read as absent; a store failure is an error.
store::Result<std::optional<canonical::Json>> read_meta_json(const store::Store& store,
                                                             std::string_view key);

// The same for the display readers of small meta-backed records, which never fail: a store
// failure reads as absent too.
std::optional<canonical::Json> read_meta_json_or_none(const store::Store& store,
                                                      std::string_view key);

}  // namespace quor::runtime
