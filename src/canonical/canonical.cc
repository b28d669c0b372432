#include "canonical/canonical.h"

#include "canonical/json_writer.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::canonical {

// The value type stores object members in a std::map ordered by std::string's comparison,
// which compares unsigned bytes: iterating it is already the canonical key order, and keys
// are unique by construction. So the canonical text is the compact text.
static_assert(std::is_same_v<Json::object_comparator_t, std::less<>> ||
              std::is_same_v<Json::object_comparator_t, std::less<std::string>>);

std::string canonical_json(const Json& value) {
  std::string out;
  append_json_value(out, value);
  return out;
}

std::string sha256_digest_text(std::string_view text) {
  const auto hash = util::sha256(text);
  std::string out = "sha256:";
  util::append_hex_lower(out, util::digest_bytes(hash));
  return out;
}

std::string digest_value(const Json& value) { return sha256_digest_text(canonical_json(value)); }

}  // namespace quor::canonical
