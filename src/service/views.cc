/*
 * Builds the environment and MCP setup views from ServiceConfig alone. deployment_profile picks
 * the profile, and environment_view passes it to data_store_view to label storage and builds
 * attach command lines. to_json writes that view through a streaming writer in fixed key order.
 * mcp_setup assembles a Json object of commands and per-agent connector entries.
 */
#include "service/views.h"

#include "canonical/json_stream.h"
#include "util/unicode.h"

namespace quor::service {
namespace {

using canonical::Json;
using canonical::JsonStream;

constexpr std::string_view kConnectorName = "quor-github";

DataStoreView data_store_view(const ViewSettings& views, std::string_view profile) {
  DataStoreView view;
  view.mode = views.data_store;
  // Any store setting other than "gcs" or "postgres", an empty or misspelt one included, falls to
  // the SQLite branch below.
  if (views.data_store == "gcs") {
    // An unset or blank bucket gets the generic customer label instead of a bucket name.
    view.label = views.gcs_bucket && !util::is_blank(*views.gcs_bucket)
                     ? "GCS bucket: " + *views.gcs_bucket
                     : "Customer GCS bucket";
    view.durable = false;
    view.note =
        "Production target is a customer bucket. Enable the GCS store adapter before customer "
        "durability.";
  } else if (views.data_store == "postgres") {
    view.durable = true;
    // Both spellings of the self-hosted profile are accepted; every other profile, "local_dev"
    // included, gets the managed label.
    if (profile == "self_hosted" || profile == "self-hosted") {
      view.label = "Self-hosted Postgres";
      view.note =
          "Receipts, projects, lanes, reviews, and encrypted credentials are stored in this "
          "organization's Postgres database.";
    } else {
      view.label = "Managed database";
      view.note =
          "Receipts, projects, lanes, reviews, and encrypted credentials are stored in the "
          "managed database.";
    }
  } else {
    view.label = "Local SQLite";
    // Only the exact profile "production" marks SQLite as not durable; "local_dev" or any other
    // profile string gets durable = true.
    if (profile == "production") {
      view.durable = false;
      view.note =
          "SQLite is suitable for local/dev only. Use Postgres or GCS for hosted production.";
    } else {
      view.durable = true;
      view.note = "Local/dev data stays in the workspace database.";
    }
  }
  return view;
}

std::string attach_line(std::string_view cli, std::string_view agent, std::string_view gateway,
                        std::string_view project) {
  std::string line(cli);
  line += " attach ";
  line += agent;
  line += " --gateway ";
  line += gateway;
  line += " --project ";
  line += project;
  return line;
}

// A connector entry for an agent's configuration.
Json server_entry(const ServiceConfig& config, std::string_view agent_id, bool named) {
  Json env = Json::object();
  env["QUOR_AGENT_ID"] = std::string(agent_id);
  env["QUOR_GATEWAY"] = config.public_gateway;
  env["ZOLT_PROJECT_ID"] = "<project-id>";
  env["ZOLT_PROJECT_REPO"] = "<owner/repo>";
  Json entry = Json::object();
  entry["command"] = config.views.mcp_command;
  entry["env"] = std::move(env);
  // Only the Codex and Cursor entries carry a name. The Claude Desktop entry sits under the
  // connector name as its key instead.
  if (named) entry["name"] = std::string(kConnectorName);
  return entry;
}

}  // namespace

std::string deployment_profile(const ServiceConfig& config) {
  // A set profile wins as it stands, even an empty one.
  if (config.views.gateway_profile) return *config.views.gateway_profile;
  const std::string& gateway = config.public_gateway;
  const bool local = gateway.find("127.0.0.1") != std::string::npos ||
                     gateway.find("localhost") != std::string::npos ||
                     gateway == config.views.local_gateway;
  return local ? "local_dev" : "production";
}

EnvironmentView environment_view(const ServiceConfig& config) {
  const ViewSettings& views = config.views;
  EnvironmentView view;
  view.profile = deployment_profile(config);
  view.vault_backend = views.vault_backend;
  view.public_gateway = config.public_gateway;
  view.bind_host = views.bind_host;
  view.port = views.port;
  // Uses the profile just derived, so an unset profile on a public address labels SQLite as not
  // durable.
  view.data_store = data_store_view(views, view.profile);
  view.review_base_url = views.review_base;
  // The command shown is the command-line tool's default name, whatever QUOR_ZOLT_CLI says.
  view.connector_setup.local_dev = attach_line("zolt", "cursor", views.local_gateway, "owner/repo");
  // Built from the public address even when the profile is local, so both lines are always
  // present.
  view.connector_setup.production =
      attach_line("zolt", "cursor", config.public_gateway, "owner/repo");
  return view;
}

// Writes the nested data_store and connector_setup objects in place, keeping the keys in the order
// fields are declared.
std::string EnvironmentView::to_json() const {
  std::string out;
  JsonStream json(out);
  json.begin_object();
  json.key("profile").string(profile);
  json.key("vault_backend").string(vault_backend);
  json.key("public_gateway").string(public_gateway);
  json.key("bind_host").string(bind_host);
  json.key("port").string(port);
  json.key("data_store").begin_object();
  json.key("mode").string(data_store.mode);
  json.key("label").string(data_store.label);
  json.key("durable").boolean(data_store.durable);
  json.key("note").string(data_store.note);
  json.end_object();
  json.key("review_base_url").string(review_base_url);
  json.key("connector_setup").begin_object();
  json.key("local_dev").string(connector_setup.local_dev);
  json.key("production").string(connector_setup.production);
  json.end_object();
  json.end_object();
  return out;
}

Json mcp_setup(const ServiceConfig& config) {
  const std::string& cli = config.views.zolt_cli;
  const std::string& gateway = config.public_gateway;
  constexpr std::string_view kProjectPlaceholder = "<project-id-or-owner/repo>";

  Json commands = Json::object();
  commands["claude_template"] = attach_line(cli, "claude", gateway, kProjectPlaceholder);
  commands["codex_template"] = attach_line(cli, "codex", gateway, kProjectPlaceholder);
  commands["cursor_template"] = attach_line(cli, "cursor", gateway, kProjectPlaceholder);
  // Plain concatenation like attach_line, with no quoting of the tool name or gateway.
  commands["list_projects"] = cli + " projects --gateway " + gateway;

  Json servers = Json::object();
  servers[std::string(kConnectorName)] = server_entry(config, "claude", /*named=*/false);
  // The top-level env names the generic agent "coding-agent" and has no project placeholders,
  // unlike the per-agent entries.
  Json env = Json::object();
  env["QUOR_AGENT_ID"] = "coding-agent";
  env["QUOR_GATEWAY"] = gateway;

  Json setup = Json::object();
  setup["claude_desktop"] = Json{{"mcpServers", std::move(servers)}};
  setup["codex"] = server_entry(config, "codex", /*named=*/true);
  setup["command"] = config.views.mcp_command;
  setup["commands"] = std::move(commands);
  setup["cursor"] = server_entry(config, "cursor", /*named=*/true);
  setup["env"] = std::move(env);
  setup["gateway"] = gateway;
  setup["name"] = std::string(kConnectorName);
  setup["note"] =
      "Use zoltctl for the lowest-friction setup. The gateway can be hosted; the MCP connector "
      "runs next to the agent.";
  // Holds QUOR_ZOLT_CLI as set, whereas environment_view always shows "zolt".
  setup["zoltctl"] = cli;
  return setup;
}

}  // namespace quor::service
