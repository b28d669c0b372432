/*
 * Describes three autonomy records to the shared record codec. Each type's fields() pairs each of
 * its members with the JSON name it is written under. Its to_value, write_json and from_json only
 * pass the record or the input text on to the generic codec templates. The tables are
 * function-local statics, built once on first call, and the spans returned point into that static
 * storage, so they stay valid for the program's life.
 */
#include "records/skill.h"

#include <array>

namespace quor::records {

std::span<const FieldSpec<SkillRef>> SkillRef::fields() {
  using R = SkillRef;
  // The array size must equal the number of entries listed, so adding a member to SkillRef means
  // adding an entry here and raising the count.
  static const std::array<FieldSpec<R>, 2> kFields{
      field<&R::skill_id>("skill_id"),
      field<&R::version>("version"),
  };
  return kFields;
}

Json SkillRef::to_value() const { return record_to_value(*this); }
void SkillRef::write_json(std::string& out) const { write_record(out, *this); }
// Returns the codec's JsonResult unchanged, so any read error comes from record_from_json.
JsonResult<SkillRef> SkillRef::from_json(std::string_view input) {
  return record_from_json<SkillRef>(input);
}

std::span<const FieldSpec<SkillLane>> SkillLane::fields() {
  using R = SkillLane;
  static const std::array<FieldSpec<R>, 7> kFields{
      field<&R::skill_id>("skill_id"),
      field<&R::action_class>("action_class"),
      field<&R::state>("state"),
      field<&R::clean_approvals>("clean_approvals"),
      field<&R::mismatches>("mismatches"),
      field<&R::rejects>("rejects"),
      field<&R::promotion_eligible>("promotion_eligible"),
  };
  return kFields;
}

Json SkillLane::to_value() const { return record_to_value(*this); }
void SkillLane::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<SkillLane> SkillLane::from_json(std::string_view input) {
  return record_from_json<SkillLane>(input);
}

std::span<const FieldSpec<AutonomyTransition>> AutonomyTransition::fields() {
  using R = AutonomyTransition;
  // Twelve entries, one for each member AutonomyTransition declares, with the same JSON names as
  // the members.
  static const std::array<FieldSpec<R>, 12> kFields{
      field<&R::schema>("schema"),
      field<&R::transition_id>("transition_id"),
      field<&R::skill_ref>("skill_ref"),
      field<&R::action_class>("action_class"),
      field<&R::from_state>("from_state"),
      field<&R::to_state>("to_state"),
      field<&R::evidence>("evidence"),
      field<&R::authorization>("authorization"),
      field<&R::scope>("scope"),
      field<&R::status>("status"),
      field<&R::occurred_at>("occurred_at"),
      field<&R::integrity>("integrity"),
  };
  return kFields;
}

Json AutonomyTransition::to_value() const { return record_to_value(*this); }
void AutonomyTransition::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<AutonomyTransition> AutonomyTransition::from_json(std::string_view input) {
  return record_from_json<AutonomyTransition>(input);
}

}  // namespace quor::records
