/*
 * Builds the MCP connector's settings from the environment. Each variable fills one field of
 * McpSettings, with fallbacks for the repos folder and the GitHub web host. The authorization
 * header is built only from a complete pair of trimmed user and password values.
 */
#include "main/mcp_config.h"

#include <filesystem>

#include "github/base_url.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/unicode.h"

namespace quor::main {

mcp::McpSettings mcp_settings(const util::Env& env) {
  mcp::McpSettings settings;
  if (auto base = env.unchanged("QUOR_GATEWAY")) settings.gateway_base = std::move(*base);
  if (auto agent = env.unchanged("QUOR_AGENT_ID")) settings.agent_id = std::move(*agent);

  // A scope such as " Global " is trimmed and lowered to "global", which leaves project_id and
  // repo unset. An unset scope reads as the empty string, so it takes the project branch.
  const std::string scope =
      util::ascii_lower_copy(util::trim_unicode(env.unchanged("ZOLT_PROJECT_SCOPE").value_or("")));
  if (scope != "global") {
    settings.project_id = env.nonblank("ZOLT_PROJECT_ID");
    settings.repo = env.nonblank("ZOLT_PROJECT_REPO");
  }

  // Only the connector's own pair counts: no password file, no other variable names.
  if (const auto user = env.unchanged("QUOR_GATEWAY_USER")) {
    // An unset password reads as empty, so, like a blank user, it leaves authorization unset. Only
    // the trimmed values enter the credential: user " u " with password " p " encodes "u:p".
    const std::string password = env.unchanged("QUOR_GATEWAY_PASSWORD").value_or("");
    const std::string_view trimmed_user = util::trim_unicode(*user);
    const std::string_view trimmed_password = util::trim_unicode(password);
    if (!trimmed_user.empty() && !trimmed_password.empty()) {
      settings.authorization = "Basic " + util::base64_encode(std::string(trimmed_user) + ":" +
                                                              std::string(trimmed_password));
    }
  }

  if (auto dir = env.unchanged("QUOR_REPOS_DIR")) {
    settings.repos_dir = std::move(*dir);
  } else {
    // HOME wins over USERPROFILE. With neither set, the folder is relative to the working
    // directory: "./.quor-zolt/repos".
    const std::string home =
        env.unchanged("HOME").value_or(env.unchanged("USERPROFILE").value_or("."));
    settings.repos_dir = (std::filesystem::path(home) / ".quor-zolt" / "repos").string();
  }

  // The same host setting as the gateway's web endpoints, always HTTPS.
  const auto host = env.nonblank("QUOR_GITHUB_WEB_HOST");
  const std::string web_base =
      github::web_base_for_host(host ? std::optional<std::string_view>(*host) : std::nullopt);
  settings.github_web_host = web_base.substr(std::string_view("https://").size());
  return settings;
}

}  // namespace quor::main
