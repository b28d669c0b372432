/*
 * Turns a row's JSON into its stored form: the prefix, the Base64 nonce, a colon and the Base64
 * sealed body. It also reverses that form, and passes unprefixed rows through as they stand. A
 * process-wide set of table names lets the unreadable-row warning be given once per table.
 */
#include "store/payload_crypto.h"

#include "util/base64.h"
#include "util/random.h"
#include "util/report_once.h"

namespace quor::store {
namespace {

// A function-local static, built on first use and shared by every caller in the process.
util::ReportOnce& warned_tables() {
  static util::ReportOnce tables;
  return tables;
}

}  // namespace

Result<std::string> encrypt_payload_row(const AeadKey& key, std::string_view json) {
  const std::string nonce = util::random_bytes(kGcmNonceSize);
  auto sealed = gcm_seal(key, nonce, json);
  if (!sealed) {
    // Only a key error becomes invalid; every other cipher failure is reported as I/O.
    if (sealed.error() == AeadError::kKey) {
      return std::unexpected(Error(ErrorCode::kInvalid, std::string(kInvalidPayloadKey)));
    }
    return std::unexpected(Error(ErrorCode::kIo, std::string(kPayloadEncryptionFailed)));
  }
  std::string out(kEncryptedRowPrefix);
  out += util::base64_encode(nonce);
  out += ':';
  out += util::base64_encode(*sealed);
  return out;
}

std::expected<std::string, std::string> decrypt_payload_row(const AeadKey& key,
                                                            std::string_view stored) {
  // Unprefixed rows are returned as they are, without touching the key.
  if (!stored.starts_with(kEncryptedRowPrefix)) return std::string(stored);
  const std::string_view rest = stored.substr(kEncryptedRowPrefix.size());
  const size_t colon = rest.find(':');
  // With no colon, substr takes all of rest, so a bad Base64 nonce is reported before a missing
  // body.
  const std::string_view nonce_text = rest.substr(0, colon);
  auto nonce = util::base64_decode(nonce_text);
  if (!nonce) return std::unexpected(std::string(kInvalidBase64));
  if (colon == std::string_view::npos) return std::unexpected(std::string(kPayloadBodyMissing));
  auto body = util::base64_decode(rest.substr(colon + 1));
  if (!body) return std::unexpected(std::string(kInvalidBase64));
  // The length is checked only after both parts decode, so a 9-byte nonce with a good body fails
  // with the nonce-length text, not a cipher error.
  if (nonce->size() != kGcmNonceSize) return std::unexpected(std::string(kPayloadNonceLength));
  auto plain = gcm_open(key, *nonce, *body);
  if (!plain) {
    return std::unexpected(std::string(
        plain.error() == AeadError::kKey ? kInvalidPayloadKey : kPayloadDecryptionFailed));
  }
  return std::move(*plain);
}

std::string unreadable_rows_warning(size_t count, std::string_view table) {
  std::string out = "store: ";
  out += std::to_string(count);
  out += " unreadable row(s) in `";
  out += table;
  out +=
      "` were skipped - they were written under a different QUOR_VAULT_KEY and cannot be "
      "decrypted. Everything else is unaffected. To clear them permanently, run: zoltctl "
      "prune-unreadable\n";
  return out;
}

bool warn_unreadable_once(std::string_view table) { return warned_tables().first_time(table); }

void reset_unreadable_warnings_for_testing() { warned_tables().forget_all(); }

}  // namespace quor::store
