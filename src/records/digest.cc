#include "records/digest.h"

#include "canonical/canonical.h"
#include "records/codec.h"
#include "util/scratch_text.h"

namespace quor::records {

namespace {

// "sha256:" + hex of SHA-256 over the record's canonical text. The text is written straight
// from the record (the same bytes as canonical_json of its value form), so no value is built.
template <class R>
std::string digest_record(const R& record) {
  util::ScratchText text;
  append_record_canonical(text.text(), record);
  return sha256_digest_text(text.text());
}

}  // namespace

std::expected<std::string, JsonError> digest_payload(const ExactPayload& payload) {
  return digest_record(payload);
}

std::expected<std::string, JsonError> digest_receipt_chain(const ReceiptChain& chain) {
  return digest_record(chain);
}

}  // namespace quor::records
