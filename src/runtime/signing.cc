/*
 * Seals receipt chains: the runtime clears any old digest and signature, digests the chain, and
 * the receipt key signs that digest text with HMAC-SHA-256, giving lowercase hex behind an "hmac:"
 * prefix.
 */
#include "runtime/signing.h"

#include "records/digest.h"
#include "runtime/runtime.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::runtime {

records::ReceiptSignature ReceiptKey::sign(std::string_view digest) const {
  const auto mac = util::hmac_sha256(secret_, digest);
  std::string value = "hmac:";
  util::append_hex_lower(value, util::digest_bytes(mac));
  return records::ReceiptSignature{"HMAC-SHA256", key_id_, std::move(value)};
}

RuntimeResult<records::ReceiptChain> Runtime::sign_chain(records::ReceiptChain chain) const {
  // The old seal never feeds the new one.
  chain.receipt_digest.clear();
  chain.signature.reset();
  auto digest = records::digest_receipt_chain(chain);
  // When the digest fails, a serialization error is returned and nothing is signed.
  if (!digest) return std::unexpected(RuntimeError::serialization(digest.error().to_string()));
  chain.receipt_digest = std::move(*digest);
  chain.signature = receipt_key_.sign(chain.receipt_digest);
  return chain;
}

}  // namespace quor::runtime
