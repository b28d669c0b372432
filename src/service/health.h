#pragma once

#include <optional>
#include <string>

#include "canonical/json.h"
#include "service/error.h"
#include "service/services.h"

namespace quor::service {

// Whether the store answers its probe now; unavailable with the probe's text otherwise. A store
// whose writes are stopped for a damaged file first checks the file again (at most every few
// seconds), and writes again once it checks whole.
ServiceResult<void> readiness(Services& services);

// Whether the folder watch recorded a capture canary (of the project, else the latest of any),
// and whether it is the one named.
struct CaptureHealth {
  std::optional<canonical::Json> canary;
  bool route_healthy = false;
};
CaptureHealth capture_health(Services& services, const std::optional<std::string>& project_id,
                             const std::optional<std::string>& canary_id);

}  // namespace quor::service
