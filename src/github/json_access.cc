/*
 * Reads GitHub answers through key chains without throwing. member_at walks the chain, and the
 * typed readers build on it, giving nullptr or nullopt when a step or the final type does not fit.
 */
#include "github/json_access.h"

#include <limits>

namespace quor::github {

const canonical::Json* member_at(const canonical::Json& value,
                                 std::initializer_list<std::string_view> keys) {
  const canonical::Json* at = &value;
  for (const std::string_view key : keys) {
    // A non-object at any step ends the walk, the starting value included; an empty key list
    // returns the value itself.
    if (!at->is_object()) return nullptr;
    const auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

const std::string* string_at(const canonical::Json& value,
                             std::initializer_list<std::string_view> keys) {
  const canonical::Json* at = member_at(value, keys);
  if (at == nullptr || !at->is_string()) return nullptr;
  return at->get_ptr<const std::string*>();
}

std::optional<int64_t> int64_at(const canonical::Json& value,
                                std::initializer_list<std::string_view> keys) {
  const canonical::Json* at = member_at(value, keys);
  if (at == nullptr) return std::nullopt;
  if (at->is_number_unsigned()) {
    const uint64_t number = at->get<uint64_t>();
    // An unsigned value above the signed maximum, such as 2^63, reads as absent instead of turning
    // negative.
    if (number > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(number);
  }
  if (at->is_number_integer()) return at->get<int64_t>();
  return std::nullopt;
}

}  // namespace quor::github
