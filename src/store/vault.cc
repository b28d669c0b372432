/*
 * Encrypts the user's GitHub token into the credentials table and reads it back.
 * write_github_credential trims and checks its inputs, fetches the vault key from the store, has
 * encrypt_credential seal the token, and upserts the text. read_github_credential fetches the row
 * and key and hands the text to decrypt_credential. Every read failure collapses to no token, and
 * the key is fetched anew on each call.
 */
#include "store/vault.h"

#include "store/vault_key.h"
#include "util/base64.h"
#include "util/random.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::store {

Result<std::string> encrypt_credential(const AeadKey& key, std::string_view token) {
  // A fresh random nonce on every call, so two writes of the same token give different stored
  // texts.
  const std::string nonce = util::random_bytes(kGcmNonceSize);
  auto sealed = gcm_seal(key, nonce, token);
  if (!sealed) return std::unexpected(Error(ErrorCode::kIo, std::string(kVaultEncryptionFailed)));
  // A 12-byte nonce encodes to 16 Base64 characters; the sealed part is the token's length plus
  // the 16-byte tag before encoding.
  std::string out = "v1:";
  out += util::base64_encode(nonce);
  out += ':';
  out += util::base64_encode(*sealed);
  return out;
}

std::optional<std::string> decrypt_credential(const AeadKey& key, std::string_view stored) {
  // Split at ':' and take the first three parts; anything after a third ':' is ignored.
  const size_t first = stored.find(':');
  // The prefix must be exactly "v1": a text with no ':' or with any other prefix reads as nothing.
  if (first == std::string_view::npos || stored.substr(0, first) != "v1") return std::nullopt;
  const size_t second = stored.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const std::string_view nonce_text = stored.substr(first + 1, second - first - 1);
  const size_t third = stored.find(':', second + 1);
  // With no third ':' the sealed part runs to the end; "v1:N:S:x" yields sealed part "S".
  const std::string_view sealed_text = stored.substr(
      second + 1, third == std::string_view::npos ? std::string_view::npos : third - second - 1);
  if (nonce_text.empty() || sealed_text.empty()) return std::nullopt;
  auto nonce = util::base64_decode(nonce_text);
  auto sealed = util::base64_decode(sealed_text);
  // The nonce length is checked before gcm_open, so a nonce of the wrong size never reaches the
  // cipher.
  if (!nonce || !sealed || nonce->size() != kGcmNonceSize) return std::nullopt;
  auto token = gcm_open(key, *nonce, *sealed);
  // Bytes that pass authentication but are not valid UTF-8 still read as nothing.
  if (!token || !util::is_valid_utf8(*token)) return std::nullopt;
  return std::move(*token);
}

Result<void> write_github_credential(Store& store, std::string_view subject,
                                     std::string_view token) {
  const std::string_view trimmed_token = util::trim_unicode(token);
  if (trimmed_token.empty()) {
    return std::unexpected(Error(ErrorCode::kInvalid, std::string(kTokenRequired)));
  }
  const std::string_view trimmed_subject = util::trim_unicode(subject);
  if (trimmed_subject.empty()) {
    return std::unexpected(Error(ErrorCode::kInvalid, std::string(kSubjectRequired)));
  }
  auto key = store.vault_key();
  if (!key) return std::unexpected(key.error());
  auto stored = encrypt_credential(*key, trimmed_token);
  if (!stored) return std::unexpected(stored.error());
  // The row is keyed by the trimmed subject, while the read looks up its subject as passed.
  return store.put_credential(kVaultProvider, trimmed_subject, *stored);
}

std::optional<std::string> read_github_credential(const Store& store, std::string_view subject) {
  auto stored = store.get_credential(kVaultProvider, subject);
  // The first test covers a failed lookup, the second a lookup that found no row.
  if (!stored || !*stored) return std::nullopt;
  // The order of the checks is not observable: every failure is "no token".
  auto key = store.vault_key();
  if (!key) return std::nullopt;
  auto token = decrypt_credential(*key, **stored);
  // A token that decrypts to only white space reads as none, matching the write's refusal of blank
  // tokens.
  if (!token || util::trim_unicode(*token).empty()) return std::nullopt;
  return token;
}

}  // namespace quor::store
