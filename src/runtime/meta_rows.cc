/*
 * Writes meta rows and reads their texts back as JSON. meta_json parses exactly one value,
 * read_meta_json keeps a store failure apart from absence, and read_meta_json_or_none folds both
 * into absent.
 */
#include "runtime/meta_rows.h"

#include "canonical/json_reader.h"

namespace quor::runtime {

RuntimeResult<void> write_meta(store::Store& store, std::string_view key, std::string_view value) {
  if (auto written = store.set_meta(key, value); !written) {
    return std::unexpected(from_store(written.error()));
  }
  return {};
}

std::optional<canonical::Json> meta_json(std::string_view text) {
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  if (!value || !reader.finish()) return std::nullopt;
  return std::move(*value);
}

store::Result<std::optional<canonical::Json>> read_meta_json(const store::Store& store,
                                                             std::string_view key) {
  auto text = store.get_meta(key);
  if (!text) return std::unexpected(text.error());
  // A missing row is a successful, empty optional, not an error.
  if (!*text) return std::optional<canonical::Json>();
  return meta_json(**text);
}

std::optional<canonical::Json> read_meta_json_or_none(const store::Store& store,
                                                      std::string_view key) {
  auto value = read_meta_json(store, key);
  // Only a store failure is dropped here; a parsed value or an absent one passes through
  // unchanged.
  if (!value) return std::nullopt;
  return std::move(*value);
}

}  // namespace quor::runtime
