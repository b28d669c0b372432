#pragma once

// The action envelope: the one record of a proposed action, and its exact payload (the
// envelope without attempt_id), whose digest binds receipts, approval and execution to it.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "canonical/json_reader.h"
#include "records/codec.h"
#include "records/enums.h"
#include "records/json_names.h"

namespace quor::records {

struct CanonicalActionEnvelope {
  static constexpr std::string_view kTypeName = "CanonicalActionEnvelope";

  std::string envelope_version;
  std::string attempt_id;  // key of the stored envelope
  std::string agent_id;
  std::string tool_id;
  ActionClass action_class;
  std::string resource_scope;
  std::string environment;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
  std::string tool_schema_hash;
  std::string policy_id;
  std::string policy_version;
  Json payload;  // any value, null included

  static std::span<const FieldSpec<CanonicalActionEnvelope>> fields();
  // "struct CanonicalActionEnvelope", the expectation of the readers' invalid-type messages.
  static std::string expecting();

  // Object with all 15 members, keys in bytewise order.
  Json to_value() const;
  // Compact text, all 15 members in declaration order.
  void write_json(std::string& out) const;
  // A stored row (text, or decrypted bytes holding the text): only whitespace may follow.
  static JsonResult<CanonicalActionEnvelope> from_json(std::string_view input);
  // A request body: the failing value's path is kept; what follows the envelope is ignored.
  static std::expected<CanonicalActionEnvelope, TrackedJsonError> from_json_tracked(
      std::string_view body);
  CanonicalActionEnvelope clone() const { return *this; }
};

// The field an object key names, in declaration order; kSkip for any other key. Keys compare
// byte for byte, so letter case counts.
enum class EnvelopeField : uint8_t {
  kEnvelopeVersion,
  kAttemptId,
  kAgentId,
  kToolId,
  kActionClass,
  kResourceScope,
  kEnvironment,
  kRepo,
  kBranch,
  kBaseSha,
  kHeadSha,
  kToolSchemaHash,
  kPolicyId,
  kPolicyVersion,
  kPayload,
  kSkip,
};
EnvelopeField envelope_field_from_str(std::string_view key);

// The tool id of the folder watch's attempts.
inline constexpr std::string_view kWatchToolId = "workspace-watch";

// The files a folder-watch attempt names, by which a later batch of the same files supersedes
// it while it is held: the string items of its payload's "paths" array, in order; none for an
// envelope of another tool or a payload of another shape.
std::vector<std::string> watch_attempt_paths(const CanonicalActionEnvelope& envelope);

// The project an envelope belongs to: the payload's "project_id" string unless blank; else
// "workspace" for the folder watch (tool "workspace-watch" or payload source
// "cursor-workspace"); else "github" when there is no repo; else the repo text.
std::string envelope_project_key(const CanonicalActionEnvelope& envelope);

// The envelope names a GitHub repository: its repo is "owner/name", each half of GitHub's
// characters ([A-Za-z0-9._-]+, neither "." nor ".."). Only such a write has a target on GitHub
// ("localonly", a folder's name have none).
bool names_github_repository(const CanonicalActionEnvelope& envelope);

// The skill an envelope's lane belongs to: "repo:" and the repo when it is present and not
// empty, else the resource scope.
std::string envelope_skill_id(const CanonicalActionEnvelope& envelope);

// The payload carries data surfaces: its member "data_surfaces" is a non-empty JSON list (a
// text, an object or an empty list does not count).
bool payload_has_data_surfaces(const canonical::Json& payload);

// The envelope without attempt_id: the input of the payload digest. Value form only.
struct ExactPayload {
  static constexpr std::string_view kTypeName = "ExactPayload";

  std::string envelope_version;
  std::string agent_id;
  std::string tool_id;
  ActionClass action_class;
  std::string resource_scope;
  std::string environment;
  std::optional<std::string> repo;
  std::optional<std::string> branch;
  std::optional<std::string> base_sha;
  std::optional<std::string> head_sha;
  std::string tool_schema_hash;
  std::string policy_id;
  std::string policy_version;
  Json payload;

  static std::span<const FieldSpec<ExactPayload>> fields();

  // Copies every field but attempt_id as it is; nothing is normalised.
  static ExactPayload from_envelope(const CanonicalActionEnvelope& envelope);
  // Object with 14 members (absent optional texts as null), keys in bytewise order.
  Json to_value() const;
};

}  // namespace quor::records
