#include "records/digest.h"

#include "canonical/canonical.h"

namespace quor::records {

std::expected<std::string, JsonError> digest_payload(const ExactPayload& payload) {
  return digest_value(payload.to_value());
}

std::expected<std::string, JsonError> digest_receipt_chain(const ReceiptChain& chain) {
  return digest_value(chain.to_value());
}

}  // namespace quor::records
