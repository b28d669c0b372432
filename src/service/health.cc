#include "service/health.h"

#include <string_view>

namespace quor::service {
namespace {

using canonical::Json;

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

ServiceResult<void> readiness(Services& services) {
  // A store stopped for a damage that was a passing read error takes writes again from here.
  services.runtime.recheck_damage();
  auto healthy = services.runtime.with([](runtime::Runtime& rt) { return rt.health(); });
  if (!healthy) {
    return std::unexpected(ServiceError::from(healthy.error(), ServiceError::Kind::kUnavailable));
  }
  return {};
}

CaptureHealth capture_health(Services& services, const std::optional<std::string>& project_id,
                             const std::optional<std::string>& canary_id) {
  CaptureHealth health;
  {
    auto rt = services.runtime.lock();
    std::optional<std::string_view> project;
    if (project_id) project = *project_id;
    health.canary = rt->capture().canary(project);
  }
  health.route_healthy = health.canary.has_value();
  if (health.route_healthy && canary_id) {
    health.route_healthy = recorded_canary_id(*health.canary) == *canary_id;
  }
  return health;
}

}  // namespace quor::service
