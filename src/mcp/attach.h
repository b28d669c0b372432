#pragma once

#include "canonical/json.h"
#include "mcp/gateway_client.h"
#include "mcp/session.h"

// attach_repo: finds or creates the gateway's project for a repository (one POST
// /api/projects, which answers the stored project of a known repository), makes sure a local
// clone exists (the agent's own, or one cloned into the repos folder), asks the gateway to
// observe the project, and makes that project and repository the session's current ones.
// Every failure is the tool's own and comes back as an error result (a gateway that cannot
// create or observe projects, a folder that cannot be made, a failed clone, a missing or
// unusable repo argument, a path that is not a directory): the connector goes on serving the
// agent's other tools. The session changes only on success.
namespace quor::mcp {

// The text of the error result for a missing or unusable repo argument.
inline constexpr std::string_view kAttachNeedsRepo =
    "attach_repo needs a repo argument, e.g. \"owner/name\" or a GitHub URL.";
inline constexpr std::string_view kNoProjectId = "Gateway did not return a project id";
inline constexpr std::string_view kInvalidReposRoot = "Invalid repos root";

Json attach_repo(McpSession& session, const GatewayClient& gateway, const Json& arguments);

// "git clone of {slug} failed. ..." as the text of a failed clone.
std::string clone_failure_text(std::string_view slug);

}  // namespace quor::mcp
