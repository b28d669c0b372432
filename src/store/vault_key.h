#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/aes_gcm.h"

namespace quor::store {

// QUOR_VAULT_KEY (or the file named by QUOR_VAULT_KEY_FILE) is the key text of both the payload
// encryption of the envelopes and escrow tables and the credential vault
//. Its documented default, outside the hosted profiles, is this development key
// text: the one place in the program where it is defined. Anyone can read it here, so the
// hosted profiles (QUOR_GATEWAY_PROFILE "production", "self-hosted" or "self_hosted", any ASCII
// letter case) refuse it.
inline constexpr std::string_view kDevelopmentVaultKey = "quor-local-development-only-secret";
static_assert(kDevelopmentVaultKey.size() == 34);

inline constexpr std::string_view kPayloadKeyRefusal =
    "QUOR_VAULT_KEY (or QUOR_VAULT_KEY_FILE) is not set. Refusing to start with the hardcoded "
    "development encryption key outside local/dev mode; envelopes and escrow payloads would be "
    "encrypted with a key anyone can read in this file.";
static_assert(kPayloadKeyRefusal.size() == 229);

inline constexpr std::string_view kVaultKeyRefusal =
    "QUOR_VAULT_KEY is required for credential vault in production";

// The key texts a store is opened with, as the process's configuration resolved them; a
// refusal instead of a text when a hosted profile lacks the setting. The payload key is needed
// to open the store; the vault key's refusal is reported when the vault is used.
struct StoreKeys {
  std::expected<std::string, std::string> payload_key_text;
  std::expected<std::string, std::string> vault_key_text;

  // Both keys the development key: for in-memory stores of tests and the demonstration.
  static StoreKeys development() {
    return {std::string(kDevelopmentVaultKey), std::string(kDevelopmentVaultKey)};
  }
};

}  // namespace quor::store
