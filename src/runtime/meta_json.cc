/*
 * Reads a meta row's text as exactly one JSON value; a store failure, a missing row or text that
 * does not parse all come back as absent.
 */
#include "runtime/meta_json.h"

#include "canonical/json_reader.h"

namespace quor::runtime {

std::optional<canonical::Json> read_meta_json(const store::Store& store, std::string_view key) {
  auto text = store.get_meta(key);
  if (!text || !*text) return std::nullopt;
  canonical::JsonReader reader(**text);
  auto value = reader.read_any();
  if (!value || !reader.finish()) return std::nullopt;
  return std::move(*value);
}

}  // namespace quor::runtime
