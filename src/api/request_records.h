#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "canonical/json.h"
#include "records/codec.h"
#include "records/enums.h"

// The JSON body records of the operator API, read by the one record driver (object and array
// form) through read_json_body. Fields are listed in declared order: the array form follows it
// and the first missing required field is the one reported. Checks of meaning (blank texts,
// known names) belong to the routes, not to these readers.
namespace quor::api {

struct ModeRequest {
  static constexpr std::string_view kTypeName = "ModeRequest";
  records::GatewayMode mode;
  std::string operator_id;
  std::string project_id;
  static std::span<const records::FieldSpec<ModeRequest>> fields();
};

struct ProtectClassesRequest {
  static constexpr std::string_view kTypeName = "ProtectClassesRequest";
  std::vector<std::string> classes;  // any texts; not checked against the class names
  std::string operator_id;
  std::string project_id;
  static std::span<const records::FieldSpec<ProtectClassesRequest>> fields();
};

// What an agent hook or the MCP connector posts for one tool call.
struct WriteAttemptRequest {
  static constexpr std::string_view kTypeName = "WriteAttemptRequest";
  std::string origin;                      // "cursor_hook", "claude_hook", "mcp", ... or empty
  std::string actor_id = "unknown-agent";  // the agent's id
  std::optional<std::string> operation;    // the tool's name
  std::optional<canonical::Json> payload;  // the tool call's input; JSON null reads as none
  static std::span<const records::FieldSpec<WriteAttemptRequest>> fields();
};

struct PayloadExportRequest {
  static constexpr std::string_view kTypeName = "PayloadExportRequest";
  std::string operator_id;
  std::string reason;
  static std::span<const records::FieldSpec<PayloadExportRequest>> fields();
};

struct ReviewRequest {
  static constexpr std::string_view kTypeName = "ReviewRequest";
  std::string reviewer_id;
  std::string reason;
  static std::span<const records::FieldSpec<ReviewRequest>> fields();
};

struct AuthorizeRequest {
  static constexpr std::string_view kTypeName = "AuthorizeRequest";
  std::string skill_id;
  std::string action_class;  // plain text, matched against the lane by the Runtime
  std::string authorizer_id;
  std::string reason;
  static std::span<const records::FieldSpec<AuthorizeRequest>> fields();
};

struct ConnectGithub {
  static constexpr std::string_view kTypeName = "ConnectGithub";
  std::string token;
  static std::span<const records::FieldSpec<ConnectGithub>> fields();
};

struct DiscoverGithubProjects {
  static constexpr std::string_view kTypeName = "DiscoverGithubProjects";
  std::optional<std::string> repo;
  static std::span<const records::FieldSpec<DiscoverGithubProjects>> fields();
};

struct CreateProject {
  static constexpr std::string_view kTypeName = "CreateProject";
  std::string kind;
  std::optional<std::string> name;
  std::optional<std::string> repo;
  std::vector<std::string> agents;
  static std::span<const records::FieldSpec<CreateProject>> fields();
};

struct AttachProjectAgent {
  static constexpr std::string_view kTypeName = "AttachProjectAgent";
  std::string agent;
  static std::span<const records::FieldSpec<AttachProjectAgent>> fields();
};

struct VerifyProjectRequest {
  static constexpr std::string_view kTypeName = "VerifyProjectRequest";
  bool enforcement_canary = false;
  static std::span<const records::FieldSpec<VerifyProjectRequest>> fields();
};

}  // namespace quor::api
