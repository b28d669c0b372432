#pragma once

#include <string>

#include "canonical/json.h"
#include "service/services.h"

// Two read-only views of how this gateway is deployed and how an agent connects to it, built
// from the configuration alone: no lock, no store, never a failure. Neither carries a secret
// (gateway password, GitHub token, vault key, signing secret, database URL): a connector
// behind Basic authentication gets its credentials from the operator.
namespace quor::service {

// The connector commands of the environment view, written with their keys in this order.
struct ConnectorSetupView {
  std::string local_dev;   // attaching an agent to a gateway on this machine
  std::string production;  // the same for the gateway's public address
};

// Where records are kept and how durable that is, as the store setting labels it.
struct DataStoreView {
  std::string mode;  // the store setting as set
  std::string label;
  bool durable = false;
  std::string note;
};

// GET /api/environment, written with its keys in this order.
struct EnvironmentView {
  std::string profile;
  std::string vault_backend;
  std::string public_gateway;
  std::string bind_host;
  std::string port;
  DataStoreView data_store;
  std::string review_base_url;
  ConnectorSetupView connector_setup;

  // Compact JSON in declared key order.
  std::string to_json() const;
};

// The profile as set; when unset, "local_dev" for a public address on this machine (it holds
// "127.0.0.1" or "localhost", or it is the address this gateway listens on, as when no public
// address is set), else "production".
std::string deployment_profile(const ServiceConfig& config);

EnvironmentView environment_view(const ServiceConfig& config);

// GET /api/setup/mcp: the connector command, its environment, ready entries for Cursor, Codex
// and Claude Desktop (placeholders "<project-id>" and "<owner/repo>" kept for the operator),
// and the command lines of the command-line tool. An untyped object: keys sorted at every level.
canonical::Json mcp_setup(const ServiceConfig& config);

}  // namespace quor::service
