/*
 * Registers ProjectRecord's sixteen fields with the generic record codec and forwards value form,
 * text writing and reading to it.
 */
#include "records/project.h"

#include <array>

namespace quor::records {

std::span<const FieldSpec<ProjectRecord>> ProjectRecord::fields() {
  using R = ProjectRecord;
  constexpr auto kDefault = Presence::kDefault;
  // The ten fields marked kDefault follow four required ones and two optional ones. A field added
  // to the struct needs an entry here, and the array size must change with it.
  static const std::array<FieldSpec<R>, 16> kFields{
      field<&R::id>("id"),
      field<&R::name>("name"),
      field<&R::kind>("kind"),
      field<&R::repo>("repo", Presence::kOptional),
      field<&R::agents>("agents", kDefault),
      field<&R::system>("system", kDefault),
      field<&R::created_at>("created_at"),
      field<&R::last_sync_at>("last_sync_at", Presence::kOptional),
      field<&R::observing>("observing", kDefault),
      field<&R::classified_files>("classified_files", kDefault),
      field<&R::classified_truncated>("classified_truncated", kDefault),
      field<&R::class_counts>("class_counts", kDefault),
      field<&R::data_surface_counts>("data_surface_counts", kDefault),
      field<&R::classified_at>("classified_at", kDefault),
      field<&R::classify_error>("classify_error", kDefault),
      field<&R::skill_id>("skill_id", kDefault),
  };
  return kFields;
}

Json ProjectRecord::to_value() const { return record_to_value(*this); }
void ProjectRecord::write_json(std::string& out) const { write_record(out, *this); }
JsonResult<ProjectRecord> ProjectRecord::from_json(std::string_view input) {
  return record_from_json<ProjectRecord>(input);
}

}  // namespace quor::records
