#pragma once

#include <optional>
#include <string>
#include <string_view>

// What the deployment and connector views show of the configuration. These values are labels
// only: the store actually opened, the vault key in use and the address actually bound are
// decided by the process's own settings, which fill the bind address and review base here from
// the same readings. No secret is kept here.
namespace quor::service {

inline constexpr std::string_view kDefaultMcpCommand = "quor-mcp-github";
inline constexpr std::string_view kDefaultZoltCli = "zolt";
inline constexpr std::string_view kDefaultVaultBackend = "environment";
inline constexpr std::string_view kDefaultDataStore = "sqlite";
inline constexpr std::string_view kDefaultLocalGateway = "http://127.0.0.1:8788";

struct ViewSettings {
  // Each text as set, unchanged (an empty value included); a value that is not valid UTF-8
  // counts as unset.
  std::optional<std::string> gateway_profile;                     // QUOR_GATEWAY_PROFILE
  std::string vault_backend = std::string(kDefaultVaultBackend);  // QUOR_VAULT_BACKEND
  std::string data_store = std::string(kDefaultDataStore);        // QUOR_DATA_STORE
  std::optional<std::string> gcs_bucket;                          // QUOR_GCS_BUCKET
  std::string mcp_command = std::string(kDefaultMcpCommand);      // QUOR_MCP_GITHUB
  std::string zolt_cli = std::string(kDefaultZoltCli);            // QUOR_ZOLT_CLI
  // The listen address and review base as the process reads them (PORT, QUOR_BIND_HOST,
  // QUOR_REVIEW_BASE, with their defaults).
  std::string bind_host;
  std::string port;
  std::string review_base;
  // This gateway as an agent on the same machine reaches it: http://, the bind address as a URL
  // names it (127.0.0.1 when it is a wildcard) and the port listened on.
  std::string local_gateway = std::string(kDefaultLocalGateway);
};

}  // namespace quor::service
