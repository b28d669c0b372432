#pragma once

#include "mcp/session.h"
#include "util/env.h"

namespace quor::main {

// The connector's settings, each variable read once, in this order: QUOR_GATEWAY,
// QUOR_AGENT_ID, ZOLT_PROJECT_SCOPE ("global", trimmed and in any ASCII letter case, skips
// ZOLT_PROJECT_ID and ZOLT_PROJECT_REPO), QUOR_GATEWAY_USER and, only when that is set,
// QUOR_GATEWAY_PASSWORD, then QUOR_REPOS_DIR (else HOME, else USERPROFILE, else ".", joined
// with ".quor-zolt/repos") and QUOR_GITHUB_WEB_HOST. Nothing here can fail: the gateway's own
// start-up checks never apply to the connector.
mcp::McpSettings mcp_settings(const util::Env& env);

}  // namespace quor::main
