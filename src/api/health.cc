#include "api/health.h"

#include <array>
#include <optional>
#include <string>

namespace quor::api {

using records::Json;

namespace {

// The text at /canary/canary_id of a capture-canary record, if there is one.
std::optional<std::string> recorded_canary_id(const Json& record) {
  if (!record.is_object()) return std::nullopt;
  auto canary = record.find("canary");
  if (canary == record.end() || !canary->is_object()) return std::nullopt;
  auto id = canary->find("canary_id");
  if (id == canary->end() || !id->is_string()) return std::nullopt;
  return id->get<std::string>();
}

}  // namespace

gateway::Response readyz(const gateway::AppState& state) {
  auto rt = state.runtime.lock();
  if (auto healthy = rt->health(); !healthy) {
    Json answer = Json::object();
    answer["error"] = healthy.error().to_string();
    answer["status"] = "not_ready";
    return gateway::json_response(503, answer);
  }
  return gateway::json_response(200, Json{{"status", "ready"}});
}

gateway::Response capture_health(const gateway::AppState& state, std::string_view query) {
  static constexpr std::array<gateway::QueryField, 2> kFields{{{"project_id"}, {"canary_id"}}};
  auto values = gateway::read_query_record(query, kFields);
  if (!values) return std::move(values.error());
  const std::optional<std::string>& project_id = (*values)[0];
  const std::optional<std::string>& canary_id = (*values)[1];

  std::optional<Json> canary;
  {
    auto rt = state.runtime.lock();
    std::optional<std::string_view> project;
    if (project_id) project = *project_id;
    canary = rt->capture_canary(project);
  }
  bool healthy = canary.has_value();
  if (healthy && canary_id) healthy = recorded_canary_id(*canary) == *canary_id;
  Json answer = Json::object();
  answer["canary"] = canary ? std::move(*canary) : Json();
  answer["project_id"] = project_id ? Json(*project_id) : Json();
  answer["route_healthy"] = healthy;
  answer["watcher_live"] = healthy;
  return gateway::json_response(200, answer);
}

}  // namespace quor::api
