#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"

// The state of one connector process. The settings are read from the environment once, by
// the process entry, before the connector starts; the session then changes only its current
// project and repository, and only inside tools/call.
namespace quor::mcp {

using canonical::Json;

inline constexpr std::string_view kDefaultGatewayBase = "http://127.0.0.1:8788";
inline constexpr std::string_view kDefaultAgentId = "mcp-github";
inline constexpr std::string_view kDefaultGithubWebHost = "github.com";

// A fatal failure: the connector stops and the process prints "Error: " and this text.
template <class T>
using McpResult = std::expected<T, std::string>;

struct McpSettings {
  // QUOR_GATEWAY exactly as set; requests drop every trailing "/" from it.
  std::string gateway_base = std::string(kDefaultGatewayBase);
  // QUOR_AGENT_ID exactly as set (an empty value stays empty).
  std::string agent_id = std::string(kDefaultAgentId);
  // "Basic " + Base64("user:password") when both are configured.
  std::optional<std::string> authorization;
  // The starting project and repository (absent under the global scope).
  std::optional<std::string> project_id;
  std::optional<std::string> repo;
  // The parent folder of the connector's own clones.
  std::string repos_dir;
  // The GitHub web host ("github.com"): the URL forms a repo argument may take and the clone
  // URL. Always reached over HTTPS.
  std::string github_web_host = std::string(kDefaultGithubWebHost);
};

struct McpSession {
  explicit McpSession(McpSettings s)
      : settings(std::move(s)),
        current_project_id(settings.project_id),
        current_repo(settings.repo) {}

  const McpSettings settings;
  std::optional<std::string> current_project_id;
  std::optional<std::string> current_repo;
};

// {"content": [{"text": text, "type": "text"}]}
Json text_result(std::string text);
// The same with "isError": true. The session is left as it was.
Json tool_error_result(std::string text);

}  // namespace quor::mcp
