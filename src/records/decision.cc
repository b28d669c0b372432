/*
 * Lists the fields of a gateway decision and of an escrow record for the shared codec driver, and
 * derives from an escrow record whether its approved write goes to GitHub and whether it still
 * waits for it.
 */
#include "records/decision.h"

#include <array>

namespace quor::records {

std::span<const FieldSpec<GatewayDecision>> GatewayDecision::fields() {
  using R = GatewayDecision;
  // advisory is kDefault with omission: a decision object without the key reads as absent, and an
  // absent advisory is left out of both the compact text and the value form.
  static const std::array<FieldSpec<R>, 10> kFields{
      field<&R::status>("status"),
      field<&R::attempt_id>("attempt_id"),
      field<&R::review_url>("review_url", Presence::kOptional),
      field<&R::reason>("reason"),
      field<&R::receipt>("receipt"),
      field<&R::mode>("mode"),
      field<&R::advisory>("advisory", Presence::kDefault, /*omit_when_absent=*/true),
      field<&R::skill_id>("skill_id"),
      field<&R::autonomy_state>("autonomy_state"),
      field<&R::executed>("executed"),
  };
  return kFields;
}

Json GatewayDecision::to_value() const { return record_to_value(*this); }
void GatewayDecision::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<GatewayDecision> GatewayDecision::from_json(std::string_view input) {
  return record_from_json<GatewayDecision>(input);
}

std::span<const FieldSpec<EscrowRecord>> EscrowRecord::fields() {
  using R = EscrowRecord;
  // binds_execution is last and kDefault, so a row lacking its key, or an array of five elements,
  // reads as true.
  static const std::array<FieldSpec<R>, 6> kFields{
      field<&R::attempt_id>("attempt_id"),
      field<&R::review_url>("review_url"),
      field<&R::release_mode>("release_mode"),
      field<&R::envelope>("envelope"),
      field<&R::receipt>("receipt"),
      field<&R::binds_execution>("binds_execution", Presence::kDefault),
  };
  return kFields;
}

void EscrowRecord::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<EscrowRecord> EscrowRecord::from_json(std::string_view input) {
  return record_from_json<EscrowRecord>(input);
}

bool releases_to_github(const EscrowRecord& escrow) {
  return escrow.binds_execution && names_github_repository(escrow.envelope);
}

bool awaits_github(const EscrowRecord& escrow) {
  // With no review in the receipt, the escrow is never waiting for GitHub.
  const auto& review = escrow.receipt.review;
  return releases_to_github(escrow) && review && review->approved;
}

}  // namespace quor::records
