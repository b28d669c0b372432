/*
 * Resolves the key texts for payload encryption and for the credential vault, and turns each into
 * an AeadKey through key_from_text. The payload key prefers QUOR_VAULT_KEY, then the file named by
 * QUOR_VAULT_KEY_FILE. The vault key comes from read_secret on QUOR_VAULT_KEY. Outside hosted
 * profiles both fall back to the development key; inside them they refuse it.
 */
#include "store/vault_key.h"

#include <cstdlib>
#include <optional>

#include "util/env.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::store {
namespace {

// The trimmed contents of the file when it reads whole as UTF-8 and is not blank.
std::optional<std::string> read_key_file(const std::string& path) {
  auto contents = util::read_utf8_file(path);
  if (!contents) return std::nullopt;
  const std::string_view trimmed = util::trim_unicode(*contents);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::expected<std::string, std::string> payload_key_text() {
  // A variable that is set but blank falls through to the file instead of becoming the key.
  if (auto value = util::env_unchanged("QUOR_VAULT_KEY");
      value && !util::trim_unicode(*value).empty()) {
    // The variable is used with its surrounding white space, whereas file contents are trimmed.
    return *value;  // untrimmed
  }
  if (auto path = util::env_unchanged("QUOR_VAULT_KEY_FILE")) {
    // A file that is unreadable, not UTF-8 or blank falls through to the profile check.
    if (auto contents = read_key_file(*path)) return *contents;
  }
  if (util::is_hosted_profile()) return std::unexpected(std::string(kPayloadKeyRefusal));
  return std::string(kDevelopmentVaultKey);
}

std::expected<AeadKey, std::string> load_payload_key() {
  auto text = payload_key_text();
  if (!text) return std::unexpected(text.error());
  return key_from_text(*text);
}

std::expected<std::string, std::string> vault_key_text() {
  if (auto value = util::read_secret("QUOR_VAULT_KEY")) return *value;
  if (util::is_hosted_profile()) return std::unexpected(std::string(kVaultKeyRefusal));
  return std::string(kDevelopmentVaultKey);
}

std::expected<AeadKey, std::string> load_vault_key() {
  auto text = vault_key_text();
  if (!text) return std::unexpected(text.error());
  return key_from_text(*text);
}

}  // namespace quor::store
