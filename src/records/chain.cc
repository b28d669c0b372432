/*
 * Lists the fields of the receipt signature and the receipt chain once each, so the compact text,
 * value form, stored-row reading and debug text all come from the shared driver in
 * records/codec.h. Each list's order is the key order of written objects and the element order of
 * array input.
 */
#include "records/chain.h"

#include <array>

namespace quor::records {

std::span<const FieldSpec<ReceiptSignature>> ReceiptSignature::fields() {
  using R = ReceiptSignature;
  static const std::array<FieldSpec<R>, 3> kFields{
      field<&R::algorithm>("algorithm"),
      field<&R::key_id>("key_id"),
      field<&R::value>("value"),
  };
  return kFields;
}

Json ReceiptSignature::to_value() const { return record_to_value(*this); }
void ReceiptSignature::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<ReceiptSignature> ReceiptSignature::from_json(std::string_view input) {
  return record_from_json<ReceiptSignature>(input);
}
void ReceiptSignature::fmt_debug(std::string& out) const { debug_record(out, *this); }

std::span<const FieldSpec<ReceiptChain>> ReceiptChain::fields() {
  using R = ReceiptChain;
  // The four optional members read as absent from an object that lacks their keys, but must stand
  // as null in array input, and when absent they are written as null.
  static const std::array<FieldSpec<R>, 7> kFields{
      field<&R::attempt>("attempt"),
      field<&R::policy_decision>("policy_decision"),
      field<&R::review>("review", Presence::kOptional),
      field<&R::execution>("execution", Presence::kOptional),
      field<&R::previous_receipt_digest>("previous_receipt_digest", Presence::kOptional),
      field<&R::receipt_digest>("receipt_digest"),
      field<&R::signature>("signature", Presence::kOptional),
  };
  return kFields;
}

Json ReceiptChain::to_value() const { return record_to_value(*this); }
void ReceiptChain::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<ReceiptChain> ReceiptChain::from_json(std::string_view input) {
  return record_from_json<ReceiptChain>(input);
}
void ReceiptChain::fmt_debug(std::string& out) const { debug_record(out, *this); }

}  // namespace quor::records
