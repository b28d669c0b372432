/*
 * Each record's fields() builds a function-local static array of FieldSpec on its first call and
 * returns a span over it; the span stays valid for the program's lifetime. The entries' order is
 * the order the record driver uses for the array form. Entries with no Presence argument take the
 * field helper's default, while kDefault and kOptional mark the others.
 */
#include "api/request_records.h"

#include <array>

namespace quor::api {

using records::field;
using records::FieldSpec;
using records::Presence;

std::span<const FieldSpec<ModeRequest>> ModeRequest::fields() {
  // The array's size must equal its entry count. ModeRequest in array form is therefore ["<mode>",
  // "<operator>", "<project>"], read by position.
  static const std::array<FieldSpec<ModeRequest>, 3> kFields{
      field<&ModeRequest::mode>("mode"),
      field<&ModeRequest::operator_id>("operator_id"),
      field<&ModeRequest::project_id>("project_id"),
  };
  return kFields;
}

// classes is listed first here, so the array form puts the class list before the operator and
// project ids.
std::span<const FieldSpec<ProtectClassesRequest>> ProtectClassesRequest::fields() {
  static const std::array<FieldSpec<ProtectClassesRequest>, 3> kFields{
      field<&ProtectClassesRequest::classes>("classes"),
      field<&ProtectClassesRequest::operator_id>("operator_id"),
      field<&ProtectClassesRequest::project_id>("project_id"),
  };
  return kFields;
}

std::span<const FieldSpec<WriteAttemptRequest>> WriteAttemptRequest::fields() {
  // kDefault pairs with the struct's member initializers, an empty origin and "unknown-agent".
  // Example of the array form by position: ["mcp", "agent-7", "write_file", {...}] fills origin,
  // actor_id, operation and payload in turn.
  static const std::array<FieldSpec<WriteAttemptRequest>, 4> kFields{
      field<&WriteAttemptRequest::origin>("origin", Presence::kDefault),
      field<&WriteAttemptRequest::actor_id>("actor_id", Presence::kDefault),
      field<&WriteAttemptRequest::operation>("operation", Presence::kOptional),
      field<&WriteAttemptRequest::payload>("payload", Presence::kOptional),
  };
  return kFields;
}

// Both fields carry no Presence argument. Whether they are blank is judged by the export route,
// not here.
std::span<const FieldSpec<PayloadExportRequest>> PayloadExportRequest::fields() {
  static const std::array<FieldSpec<PayloadExportRequest>, 2> kFields{
      field<&PayloadExportRequest::operator_id>("operator_id"),
      field<&PayloadExportRequest::reason>("reason"),
  };
  return kFields;
}

std::span<const FieldSpec<ReviewRequest>> ReviewRequest::fields() {
  static const std::array<FieldSpec<ReviewRequest>, 2> kFields{
      field<&ReviewRequest::reviewer_id>("reviewer_id"),
      field<&ReviewRequest::reason>("reason"),
  };
  return kFields;
}

std::span<const FieldSpec<AuthorizeRequest>> AuthorizeRequest::fields() {
  // The array form is read in this order: skill_id, action_class, authorizer_id, then reason. A
  // four-element array is mapped by position, so swapping entries here changes how clients' arrays
  // are read.
  static const std::array<FieldSpec<AuthorizeRequest>, 4> kFields{
      field<&AuthorizeRequest::skill_id>("skill_id"),
      field<&AuthorizeRequest::action_class>("action_class"),
      field<&AuthorizeRequest::authorizer_id>("authorizer_id"),
      field<&AuthorizeRequest::reason>("reason"),
  };
  return kFields;
}

std::span<const FieldSpec<ConnectGithub>> ConnectGithub::fields() {
  static const std::array<FieldSpec<ConnectGithub>, 1> kFields{
      field<&ConnectGithub::token>("token"),
  };
  return kFields;
}

std::span<const FieldSpec<DiscoverGithubProjects>> DiscoverGithubProjects::fields() {
  static const std::array<FieldSpec<DiscoverGithubProjects>, 1> kFields{
      field<&DiscoverGithubProjects::repo>("repo", Presence::kOptional),
  };
  return kFields;
}

std::span<const FieldSpec<CreateProject>> CreateProject::fields() {
  // Only kind has no Presence argument. Name and repo are optional, and agents uses kDefault with
  // the member's empty vector.
  static const std::array<FieldSpec<CreateProject>, 4> kFields{
      field<&CreateProject::kind>("kind"),
      field<&CreateProject::name>("name", Presence::kOptional),
      field<&CreateProject::repo>("repo", Presence::kOptional),
      field<&CreateProject::agents>("agents", Presence::kDefault),
  };
  return kFields;
}

std::span<const FieldSpec<AttachProjectAgent>> AttachProjectAgent::fields() {
  static const std::array<FieldSpec<AttachProjectAgent>, 1> kFields{
      field<&AttachProjectAgent::agent>("agent"),
  };
  return kFields;
}

std::span<const FieldSpec<VerifyProjectRequest>> VerifyProjectRequest::fields() {
  // kDefault pairs with the member's false initializer for a body that omits the key.
  static const std::array<FieldSpec<VerifyProjectRequest>, 1> kFields{
      field<&VerifyProjectRequest::enforcement_canary>("enforcement_canary", Presence::kDefault),
  };
  return kFields;
}

}  // namespace quor::api
