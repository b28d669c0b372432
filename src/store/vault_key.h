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

// The key text of the payload key, first match wins: QUOR_VAULT_KEY when it is
// not blank after trimming Unicode white space (the whole value, untrimmed); the trimmed
// contents of the file QUOR_VAULT_KEY_FILE names (the path used unchanged) when readable UTF-8
// and not blank; the refusal kPayloadKeyRefusal under a hosted profile; kDevelopmentVaultKey.
std::expected<std::string, std::string> payload_key_text();

// The payload key: SHA-256 of payload_key_text(), or its refusal.
std::expected<AeadKey, std::string> load_payload_key();

// The key text of the credential vault: read_secret(QUOR_VAULT_KEY), that is the
// trimmed variable when not blank, else the trimmed contents of the file at the trimmed path
// QUOR_VAULT_KEY_FILE when not blank; else kVaultKeyRefusal under a hosted profile; else
// kDevelopmentVaultKey. Note the payload key keeps QUOR_VAULT_KEY untrimmed: with blanks
// around the value the two keys differ (as specified).
std::expected<std::string, std::string> vault_key_text();

// The vault key: SHA-256 of vault_key_text(), or its refusal. Derived anew on every use.
std::expected<AeadKey, std::string> load_vault_key();

}  // namespace quor::store
