// Runtime: a project's classification, recorded on its project row together with the lanes of
// the action classes found.

#include "runtime/runtime.h"

namespace quor::runtime {

RuntimeResult<records::ProjectRecord> Runtime::record_classification(
    records::ProjectRecord project, std::string_view skill_id,
    std::optional<ClassificationSummary> summary, std::optional<std::string> failure) {
  project.observing = true;
  project.classify_error = std::move(failure);
  if (!skill_id.empty()) project.skill_id = std::string(skill_id);
  if (summary) {
    project.classified_files = summary->classified;
    project.classified_truncated = summary->truncated;
    project.class_counts = summary->class_counts;
    project.data_surface_counts = summary->data_surface_counts;
    project.classified_at = records::Timestamp::now();
  }
  // The lanes and the project row are written together or not at all.
  return in_transaction([&]() -> RuntimeResult<records::ProjectRecord> {
    if (summary) {
      // The project's own skill id: with an empty argument the stored one names its lanes.
      for (const auto& [name, count] : summary->class_counts) {
        const auto action_class = records::ActionClass::from_name(name);
        if (!action_class) continue;
        if (auto ensured = lane(project.skill_id, *action_class); !ensured) {
          return std::unexpected(std::move(ensured.error()));
        }
      }
    }
    return projects_.put(std::move(project));
  });
}

}  // namespace quor::runtime
