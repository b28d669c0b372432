#include "records/digest.h"
#include "runtime/runtime.h"
#include "util/hash.h"
#include "util/hex.h"

namespace quor::runtime {

RuntimeResult<records::ReceiptSignature> Runtime::sign_digest(std::string_view digest) const {
  // HMAC-SHA-256 keyed with the secret's bytes as configured; the message is the whole digest
  // text, "sha256:" prefix included.
  const auto mac = util::hmac_sha256(config_.hmac_secret, digest);
  std::string value = "hmac:";
  util::append_hex_lower(value, util::digest_bytes(mac));
  return records::ReceiptSignature{"HMAC-SHA256", config_.hmac_key_id, std::move(value)};
}

RuntimeResult<records::ReceiptChain> Runtime::sign_chain(records::ReceiptChain chain) const {
  // The old seal never feeds the new one.
  chain.receipt_digest.clear();
  chain.signature.reset();
  auto digest = records::digest_receipt_chain(chain);
  if (!digest) return std::unexpected(RuntimeError::serialization(digest.error().to_string()));
  chain.receipt_digest = std::move(*digest);
  auto signature = sign_digest(chain.receipt_digest);
  if (!signature) return std::unexpected(signature.error());
  chain.signature = std::move(*signature);
  return chain;
}

}  // namespace quor::runtime
