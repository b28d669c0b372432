/*
 * Describes the action envelope and its exact payload to the generic record codec as ordered field
 * tables, and forwards their value form, text writing and reading to that codec. The remaining
 * functions read fields of an already parsed envelope: watch paths, project key, GitHub repository
 * test, skill id and data-surface test. Each falls back to a default rather than failing on an
 * unexpected payload shape.
 */
#include "records/envelope.h"

#include <array>

#include "util/repo_name.h"
#include "util/unicode.h"

namespace quor::records {

using Env = CanonicalActionEnvelope;

std::span<const FieldSpec<Env>> Env::fields() {
  // The position of each field here is the index of its EnvelopeField. Only the four optional
  // texts may be absent when read.
  static const std::array<FieldSpec<Env>, 15> kFields{
      field<&Env::envelope_version>("envelope_version"),
      field<&Env::attempt_id>("attempt_id"),
      field<&Env::agent_id>("agent_id"),
      field<&Env::tool_id>("tool_id"),
      field<&Env::action_class>("action_class"),
      field<&Env::resource_scope>("resource_scope"),
      field<&Env::environment>("environment"),
      field<&Env::repo>("repo", Presence::kOptional),
      field<&Env::branch>("branch", Presence::kOptional),
      field<&Env::base_sha>("base_sha", Presence::kOptional),
      field<&Env::head_sha>("head_sha", Presence::kOptional),
      field<&Env::tool_schema_hash>("tool_schema_hash"),
      field<&Env::policy_id>("policy_id"),
      field<&Env::policy_version>("policy_version"),
      field<&Env::payload>("payload"),
  };
  // Ties this table to EnvelopeField: adding a field without a matching enumerator before kSkip
  // fails to compile.
  static_assert(kFields.size() == static_cast<size_t>(EnvelopeField::kSkip));
  return kFields;
}

std::string Env::expecting() { return record_expecting<Env>(); }

Json Env::to_value() const { return record_to_value(*this); }

void Env::write_json(std::string& out) const { write_record(out, *this); }

JsonResult<Env> Env::from_json(std::string_view input) { return record_from_json<Env>(input); }

std::expected<Env, TrackedJsonError> Env::from_json_tracked(std::string_view body) {
  return record_from_json_tracked<Env>(body);
}

// Linear search over the field keys. The index found is cast to EnvelopeField, which is valid
// because both lists share one order and the static_assert keeps them the same length. "attemptId"
// gives kSkip.
EnvelopeField envelope_field_from_str(std::string_view key) {
  const auto fields = Env::fields();
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].key == key) return static_cast<EnvelopeField>(i);
  }
  return EnvelopeField::kSkip;
}

std::span<const FieldSpec<ExactPayload>> ExactPayload::fields() {
  // The same keys in the same order as the envelope table, minus attempt_id. Nothing ties this
  // table to EnvelopeField.
  static const std::array<FieldSpec<ExactPayload>, 14> kFields{
      field<&ExactPayload::envelope_version>("envelope_version"),
      field<&ExactPayload::agent_id>("agent_id"),
      field<&ExactPayload::tool_id>("tool_id"),
      field<&ExactPayload::action_class>("action_class"),
      field<&ExactPayload::resource_scope>("resource_scope"),
      field<&ExactPayload::environment>("environment"),
      field<&ExactPayload::repo>("repo", Presence::kOptional),
      field<&ExactPayload::branch>("branch", Presence::kOptional),
      field<&ExactPayload::base_sha>("base_sha", Presence::kOptional),
      field<&ExactPayload::head_sha>("head_sha", Presence::kOptional),
      field<&ExactPayload::tool_schema_hash>("tool_schema_hash"),
      field<&ExactPayload::policy_id>("policy_id"),
      field<&ExactPayload::policy_version>("policy_version"),
      field<&ExactPayload::payload>("payload"),
  };
  return kFields;
}

ExactPayload ExactPayload::from_envelope(const CanonicalActionEnvelope& envelope) {
  return ExactPayload{
      .envelope_version = envelope.envelope_version,
      .agent_id = envelope.agent_id,
      .tool_id = envelope.tool_id,
      .action_class = envelope.action_class,
      .resource_scope = envelope.resource_scope,
      .environment = envelope.environment,
      .repo = envelope.repo,
      .branch = envelope.branch,
      .base_sha = envelope.base_sha,
      .head_sha = envelope.head_sha,
      .tool_schema_hash = envelope.tool_schema_hash,
      .policy_id = envelope.policy_id,
      .policy_version = envelope.policy_version,
      .payload = envelope.payload,
  };
}

Json ExactPayload::to_value() const { return record_to_value(*this); }

std::vector<std::string> watch_attempt_paths(const CanonicalActionEnvelope& envelope) {
  std::vector<std::string> paths;
  // A tool other than the folder watch, or a payload that is not an object, yields an empty list.
  if (envelope.tool_id != kWatchToolId || !envelope.payload.is_object()) return paths;
  const auto listed = envelope.payload.find("paths");
  if (listed == envelope.payload.end() || !listed->is_array()) return paths;
  // Items that are not strings are skipped without error: ["a.txt", 3, "b.txt"] gives a.txt and
  // b.txt.
  for (const Json& item : *listed) {
    if (item.is_string()) paths.push_back(item.get<std::string>());
  }
  return paths;
}

// The checks run in priority order, so a non-blank project_id wins even for the watch tool, while
// a blank one falls through. With payload {"project_id": "  "}, repo "owner/app" and another tool,
// the result is "owner/app".
std::string envelope_project_key(const CanonicalActionEnvelope& envelope) {
  const auto& payload = envelope.payload;
  if (payload.is_object()) {
    const auto& object = payload.get_ref<const Json::object_t&>();
    // A blank id names no project: it must not open a room of its own ("", "  ").
    if (auto it = object.find("project_id");
        it != object.end() && it->second.is_string() &&
        !util::is_blank(it->second.get_ref<const std::string&>())) {
      return it->second.get<std::string>();
    }
    if (auto it = object.find("source");
        it != object.end() && it->second.is_string() && it->second == "cursor-workspace") {
      return "workspace";
    }
  }
  if (envelope.tool_id == kWatchToolId) return "workspace";
  if (!envelope.repo) return "github";
  return *envelope.repo;
}

bool names_github_repository(const CanonicalActionEnvelope& envelope) {
  if (!envelope.repo) return false;
  const std::string_view repo = *envelope.repo;
  // Splits at the first slash, so for "a/b/c" the second half checked is "b/c". A repo with no
  // slash is never a GitHub repository.
  const size_t slash = repo.find('/');
  return slash != std::string_view::npos && util::is_safe_repo_part(repo.substr(0, slash)) &&
         util::is_safe_repo_part(repo.substr(slash + 1));
}

std::string envelope_skill_id(const CanonicalActionEnvelope& envelope) {
  // A repo that is present but empty falls back to the resource scope, as an absent one does.
  if (envelope.repo && !envelope.repo->empty()) return "repo:" + *envelope.repo;
  return envelope.resource_scope;
}

bool payload_has_data_surfaces(const Json& payload) {
  if (!payload.is_object()) return false;
  const auto& object = payload.get_ref<const Json::object_t&>();
  const auto it = object.find("data_surfaces");
  // An empty array, or a member that is not an array, gives false.
  return it != object.end() && it->second.is_array() && !it->second.empty();
}

}  // namespace quor::records
