#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "store/aes_gcm.h"
#include "store/store.h"

namespace quor::store {

// The credential vault: the user's GitHub token, encrypted at rest in the
// credentials table under provider "github". Stored form:
//   "v1:" + Base64(12-byte nonce) + ":" + Base64(AES-256-GCM(token) || 16-byte tag)
// under the vault key (load_vault_key, derived anew on every operation). Its parser is its own,
// not the payload rows' one: the two forms split their parts differently.
//
// The Runtime's write_github_credential and read_github_credential are these two functions;
// the Runtime turns a write error into RuntimeError Store with the text unchanged.

inline constexpr std::string_view kVaultProvider = "github";
inline constexpr std::string_view kTokenRequired = "GitHub token is required";
inline constexpr std::string_view kSubjectRequired = "GitHub credential subject is required";
inline constexpr std::string_view kVaultEncryptionFailed = "vault encryption failed";

// Trims the token and the subject (Unicode white space), refuses either blank, encrypts the
// trimmed token under a fresh nonce and upserts the row ("github", trimmed subject). Errors:
// the texts above, the vault key refusal, or the store's text. Nothing is stored on failure.
Result<void> write_github_credential(Store& store, std::string_view subject,
                                     std::string_view token);

// The token stored under `subject` (used exactly as passed), or nothing. Never fails: a store
// failure, a missing row, a text not in the "v1:" form, bad Base64, a nonce that is not 12
// bytes, a key refusal, a failed decryption, a token that is not UTF-8 or is blank all read
// as no token.
std::optional<std::string> read_github_credential(const Store& store, std::string_view subject);

// The parts of the stored form: encrypt_credential gives the text for `token` under `key`;
// decrypt_credential gives the token of a stored text, or nothing (the steps of the read
// above after the row is found, except the blank check).
Result<std::string> encrypt_credential(const AeadKey& key, std::string_view token);
std::optional<std::string> decrypt_credential(const AeadKey& key, std::string_view stored);

}  // namespace quor::store
