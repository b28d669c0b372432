#pragma once

// Digests of the two records whose content the receipts bind: "sha256:" + 64 lowercase hex
// digits over the canonical text of the record's value form. The value forms cannot fail, so
// these always give a digest; the error branch exists so callers handle one result type.

#include <expected>
#include <string>

#include "canonical/json_reader.h"
#include "records/chain.h"
#include "records/envelope.h"
#include "records/json_names.h"

namespace quor::records {

// Over ExactPayload::to_value: the attempt_id never takes part.
std::expected<std::string, JsonError> digest_payload(const ExactPayload& payload);

// Over ReceiptChain::to_value of the chain as given. To seal, the caller first empties
// receipt_digest and clears signature.
std::expected<std::string, JsonError> digest_receipt_chain(const ReceiptChain& chain);

}  // namespace quor::records
