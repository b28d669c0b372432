/*
 * Reads and sets a project's mode under the runtime lock, with enforcement gated on the project's
 * receipt count. set_mode first counts receipts in one lock span and refuses with 403 below the
 * threshold. It then takes the lock again for the write. The refusal text names the support
 * contact from the environment.
 */
#include "api/modes.h"

#include "util/env.h"
#include "util/unicode.h"

namespace quor::api {

using records::GatewayMode;
using records::Json;

std::string support_email() {
  return util::env_nonblank("QUOR_SUPPORT_EMAIL").value_or(std::string(kDefaultSupportEmail));
}

std::string protect_gate_text(uint64_t observed) {
  return "Protect unlocks after " + std::to_string(kProtectThreshold) +
         " observed changes (this room has " + std::to_string(observed) +
         "). Need it sooner? Email " + support_email() + ".";
}

gateway::Response get_mode(const gateway::AppState& state, std::string_view query) {
  const auto map = gateway::read_query_map(query);
  std::string project;
  if (auto it = map.find("project"); it != map.end()) {
    project = it->second;
  } else if (auto id = map.find("project_id"); id != map.end()) {
    project = id->second;
  }
  // Checked before the lock, so a blank project never touches the runtime.
  if (util::is_blank(project)) return gateway::error_response(400, "project is required");
  GatewayMode mode = GatewayMode::kObserve;
  {
    auto rt = state.runtime.lock();
    // A project with no stored mode, or one whose mode cannot be read, answers observe.
    if (auto stored = rt->mode(project)) mode = *stored;
  }
  Json answer = Json::object();
  answer["mode"] = std::string(mode.name());
  answer["project_id"] = project;
  return gateway::json_response(200, answer);
}

gateway::Response set_mode(const gateway::AppState& state, const ModeRequest& request) {
  if (util::is_blank(request.project_id)) {
    return gateway::error_response(400, "project_id is required");
  }
  // Only enforcement is gated; any other mode goes straight to the write.
  if (request.mode == GatewayMode::kEnforce) {
    const uint64_t observed =
        state.runtime.with([&](auto& rt) { return rt.count_project_receipts(request.project_id); });
    // Example: 49 receipts give 403 with observed 49 and threshold 50; 50 receipts pass.
    if (observed < kProtectThreshold) {
      Json answer = Json::object();
      answer["error"] = protect_gate_text(observed);
      answer["observed"] = observed;
      answer["threshold"] = kProtectThreshold;
      return gateway::json_response(403, answer);
    }
  }
  auto rt = state.runtime.lock();
  if (auto set = rt->set_mode(request.project_id, request.mode, request.operator_id); !set) {
    return gateway::error_response(400, set.error().to_string());
  }
  Json answer = Json::object();
  answer["mode"] = std::string(request.mode.name());
  answer["operator_id"] = request.operator_id;
  answer["project_id"] = request.project_id;
  return gateway::json_response(200, answer);
}

}  // namespace quor::api
