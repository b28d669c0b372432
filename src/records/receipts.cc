/*
 * Gives each of the four receipt records (attempt, policy decision, review and execution) a field
 * table for the generic record codec. It forwards value form, text writing, reading and debug
 * formatting to that codec. Every record carries attempt_id and payload_digest, which tie it to
 * one attempt and to the digest of that attempt's exact payload.
 */
#include "records/receipts.h"

#include <array>

namespace quor::records {

std::span<const FieldSpec<AttemptReceipt>> AttemptReceipt::fields() {
  using R = AttemptReceipt;
  // metadata is the only field here with a read default; the other five must be present.
  static const std::array<FieldSpec<R>, 6> kFields{
      field<&R::schema>("schema"),
      field<&R::attempt_id>("attempt_id"),
      field<&R::payload_digest>("payload_digest"),
      field<&R::tool_schema_hash>("tool_schema_hash"),
      field<&R::received_at>("received_at"),
      field<&R::metadata>("metadata", Presence::kDefault),
  };
  return kFields;
}

Json AttemptReceipt::to_value() const { return record_to_value(*this); }
void AttemptReceipt::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<AttemptReceipt> AttemptReceipt::from_json(std::string_view input) {
  return record_from_json<AttemptReceipt>(input);
}
void AttemptReceipt::fmt_debug(std::string& out) const { debug_record(out, *this); }

std::span<const FieldSpec<PolicyDecision>> PolicyDecision::fields() {
  using R = PolicyDecision;
  // expires_at is the only optional field. The other nine, including both enum-typed status and
  // authority_state, must be present.
  static const std::array<FieldSpec<R>, 10> kFields{
      field<&R::schema>("schema"),
      field<&R::decision_id>("decision_id"),
      field<&R::attempt_id>("attempt_id"),
      field<&R::status>("status"),
      field<&R::reason>("reason"),
      field<&R::policy_id>("policy_id"),
      field<&R::policy_version>("policy_version"),
      field<&R::authority_state>("authority_state"),
      field<&R::payload_digest>("payload_digest"),
      field<&R::expires_at>("expires_at", Presence::kOptional),
  };
  return kFields;
}

Json PolicyDecision::to_value() const { return record_to_value(*this); }
void PolicyDecision::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<PolicyDecision> PolicyDecision::from_json(std::string_view input) {
  return record_from_json<PolicyDecision>(input);
}
void PolicyDecision::fmt_debug(std::string& out) const { debug_record(out, *this); }

std::span<const FieldSpec<ReviewReceipt>> ReviewReceipt::fields() {
  using R = ReviewReceipt;
  // Every field of a review receipt must be present when read, including the approved flag.
  static const std::array<FieldSpec<R>, 8> kFields{
      field<&R::schema>("schema"),
      field<&R::review_id>("review_id"),
      field<&R::attempt_id>("attempt_id"),
      field<&R::reviewer_id>("reviewer_id"),
      field<&R::approved>("approved"),
      field<&R::reason>("reason"),
      field<&R::payload_digest>("payload_digest"),
      field<&R::reviewed_at>("reviewed_at"),
  };
  return kFields;
}

Json ReviewReceipt::to_value() const { return record_to_value(*this); }
void ReviewReceipt::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<ReviewReceipt> ReviewReceipt::from_json(std::string_view input) {
  return record_from_json<ReviewReceipt>(input);
}
void ReviewReceipt::fmt_debug(std::string& out) const { debug_record(out, *this); }

std::span<const FieldSpec<ExecutionReceipt>> ExecutionReceipt::fields() {
  using R = ExecutionReceipt;
  // detail is the only field in this table with a read default. It is also the only one in these
  // four tables passed omit_when_absent.
  static const std::array<FieldSpec<R>, 7> kFields{
      field<&R::schema>("schema"),
      field<&R::execution_id>("execution_id"),
      field<&R::attempt_id>("attempt_id"),
      field<&R::executor>("executor"),
      field<&R::payload_digest>("payload_digest"),
      field<&R::executed_at>("executed_at"),
      field<&R::detail>("detail", Presence::kDefault, /*omit_when_absent=*/true),
  };
  return kFields;
}

Json ExecutionReceipt::to_value() const { return record_to_value(*this); }
void ExecutionReceipt::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<ExecutionReceipt> ExecutionReceipt::from_json(std::string_view input) {
  return record_from_json<ExecutionReceipt>(input);
}
void ExecutionReceipt::fmt_debug(std::string& out) const { debug_record(out, *this); }

}  // namespace quor::records
