#pragma once

#include <string>
#include <string_view>

// Every key of the meta table, in one place: a fixed key, or a family whose key is its prefix
// followed by a subject (a project key, an attempt id, a path, a repository, a connector).
namespace quor::store::meta {

// The digest of the newest receipt chain: the chain head.
inline constexpr std::string_view kChainHead = "previous_receipt_digest";
// "complete" once every plain envelope and escrow row was rewritten encrypted.
inline constexpr std::string_view kPayloadEncryptionMarker = "payload_encryption_v1";
// "complete" once every escrow row held before the watch path index existed was indexed.
inline constexpr std::string_view kWatchPathsMarker = "escrow_watch_paths_v1";
// "complete" once the state view's columns exist (rows without them are filled at every open).
inline constexpr std::string_view kViewIndexMarker = "state_view_index_v1";
// "complete" once the state view's figure columns exist.
inline constexpr std::string_view kViewFiguresMarker = "state_view_figures_v1";
// Written and removed again in one transaction by Store::probe_write: never seen committed.
inline constexpr std::string_view kWriteProbe = "write_probe";
// "complete" once the record tables carry their arrival order and every row stored before it
// was numbered.
inline constexpr std::string_view kViewOrderMarker = "state_view_order_v1";
// "complete" once the rows filed under a blank project key were filed again under the current
// rule (records::envelope_project_key).
inline constexpr std::string_view kViewBlankRoomsMarker = "state_view_blank_rooms_v1";
// "complete" once the held attempts counted as waiting for GitHub were counted again under the
// current rule (records::awaits_github).
inline constexpr std::string_view kViewGithubWaitMarker = "state_view_github_wait_v1";

// Modes and protection, by project key.
inline constexpr std::string_view kMode = "mode:";
inline constexpr std::string_view kModeOperator = "mode_operator:";
inline constexpr std::string_view kModeChangedAt = "mode_changed_at:";
inline constexpr std::string_view kProtectedClasses = "protected_action_classes:";

// Capture and audit records.
inline constexpr std::string_view kHookWrite = "hook_write:";                    // by path
inline constexpr std::string_view kConnectorHeartbeat = "connector_heartbeat:";  // by connector
inline constexpr std::string_view kCanaryLast = "capture_canary:last";
inline constexpr std::string_view kCanaryProject = "capture_canary:project:";  // by project id
inline constexpr std::string_view kPayloadExportAudit = "payload_export_audit:";
inline constexpr std::string_view kExplanation = "explanation:";  // by attempt id

// GitHub state.
inline constexpr std::string_view kGithubLogin = "github_login";
inline constexpr std::string_view kGithubOauthState = "github_oauth_state";
// When the pending OAuth state stops being accepted (RFC 3339).
inline constexpr std::string_view kGithubOauthStateExpires = "github_oauth_state_expires_at";
inline constexpr std::string_view kGithubCredentialSubject = "github_credential_subject";
inline constexpr std::string_view kGithubWebhook = "github_webhook:";            // by repository
inline constexpr std::string_view kGithubEnforcement = "github_enforcement:";    // by repository
inline constexpr std::string_view kGithubVerification = "github_verification:";  // by repository
// Set, by attempt id, just before an approval's write request goes to GitHub, and removed with
// the execution record, the rejection, or GitHub's refusal of the request (4xx): while set,
// GitHub may hold the write whatever the store says.
inline constexpr std::string_view kGithubWriteBegun = "github_write_begun:";

// The key of a family member: `family` followed by `subject`, used unchanged.
inline std::string key(std::string_view family, std::string_view subject) {
  std::string out(family);
  out += subject;
  return out;
}

}  // namespace quor::store::meta
