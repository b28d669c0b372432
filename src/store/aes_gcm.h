#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quor::store {

// An AES-256-GCM key: 32 bytes, here always the SHA-256 digest of a key text.
using AeadKey = std::array<uint8_t, 32>;

inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// SHA-256 of the key text's bytes, as used by the payload key and the vault key
//.
AeadKey key_from_text(std::string_view key_text);

// Why a seal or an open failed, so that each caller can give its own error text.
enum class AeadError {
  kKey,     // the cipher could not be set up with the key
  kCrypto,  // encryption failed, or decryption did not authenticate
};

// AES-256-GCM with a 12-byte nonce and no associated data. Output: ciphertext || 16-byte tag.
// `nonce` must be kGcmNonceSize bytes.
std::expected<std::string, AeadError> gcm_seal(const AeadKey& key, std::string_view nonce,
                                               std::string_view plaintext);

// Inverse of gcm_seal; fails (kCrypto) on a wrong key, an altered text or a text shorter than
// the tag. `nonce` must be kGcmNonceSize bytes.
std::expected<std::string, AeadError> gcm_open(const AeadKey& key, std::string_view nonce,
                                               std::string_view sealed);

}  // namespace quor::store
