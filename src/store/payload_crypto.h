#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "store/aes_gcm.h"
#include "store/error.h"

namespace quor::store {

// Stored form of an encrypted envelopes or escrow row:
//   "enc:v1:" + Base64(12-byte nonce) + ":" + Base64(AES-256-GCM(json) || 16-byte tag)
// No associated data, no key id, no other version. A row without the prefix is the record's
// plain compact JSON (written before encryption existed) and reads as such.
inline constexpr std::string_view kEncryptedRowPrefix = "enc:v1:";

// The decoder's error texts.
inline constexpr std::string_view kInvalidPayloadKey = "invalid payload encryption key";
inline constexpr std::string_view kPayloadEncryptionFailed = "payload encryption failed";
inline constexpr std::string_view kPayloadDecryptionFailed = "payload decryption failed";
inline constexpr std::string_view kPayloadBodyMissing = "encrypted payload body missing";
inline constexpr std::string_view kPayloadNonceLength =
    "encrypted payload nonce has invalid length";
// Our Base64 decoder's text (its wording is the implementer's).
inline constexpr std::string_view kInvalidBase64 = "invalid Base64 text";

// The stored text of `json` under `key`, with a fresh random nonce: the same JSON encrypted twice
// gives two different texts. A key of the wrong size is refused (invalid); a failure of the
// cipher itself is an I/O failure.
Result<std::string> encrypt_payload_row(const AeadKey& key, std::string_view json);

// The JSON text a stored row holds: the row itself when it lacks the prefix, else the decrypted
// plaintext. Fails with the texts above, in the order of the decoding steps.
std::expected<std::string, std::string> decrypt_payload_row(const AeadKey& key,
                                                            std::string_view stored);

// The warning for `count` unreadable rows in `table`, with its line feed.
std::string unreadable_rows_warning(size_t count, std::string_view table);

// True the first time `table` is offered in this process, false afterwards (one process-wide
// set, shared by every Store).
bool warn_unreadable_once(std::string_view table);

// Test support: forgets every table offered so far.
void reset_unreadable_warnings_for_testing();

}  // namespace quor::store
