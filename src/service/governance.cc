/*
 * Applies an operator's governance settings through the runtime: reading and setting a project's
 * mode, the Protect gate that holds back enforcement until enough receipts are counted, protected
 * classes, and lane authorisation. Each entry checks blanks and ids with check_keys before calling
 * the runtime, and maps runtime errors through ServiceError::from. set_project_mode counts and
 * writes in separate lock holds, while set_protected_classes keeps one lock across its write, the
 * mode rewrite and the read-back.
 */
#include "service/governance.h"

#include <utility>

#include "util/error_code.h"
#include "util/unicode.h"

namespace quor::service {

using records::GatewayMode;

// For example, observed = 12 gives "Protect unlocks after 50 observed changes (this room has 12).
// Need it sooner? Email " followed by the support address and a period.
std::string protect_gate_text(uint64_t observed, std::string_view support_email) {
  return "Protect unlocks after " + std::to_string(kProtectThreshold) +
         " observed changes (this room has " + std::to_string(observed) +
         "). Need it sooner? Email " + std::string(support_email) + ".";
}

ServiceResult<GatewayMode> project_mode(Services& services, std::string_view project) {
  // Blankness is refused before the key check, so a blank project gets "project is required".
  if (util::is_blank(project)) return std::unexpected(ServiceError::invalid("project is required"));
  if (auto keys = check_keys({{"project_id", project}}); !keys) {
    return std::unexpected(keys.error());
  }
  auto mode = services.runtime.with([&](runtime::Runtime& rt) { return rt.mode(project); });
  if (mode) return *mode;
  // A row that cannot be read is named, as every decision of the room names it: read as observe
  // it would hide that those decisions are refused. A store that fails reads as observe.
  if (mode.error().store_code() == util::ErrorCode::kCorrupt) {
    return std::unexpected(ServiceError::from(mode.error()));
  }
  // Every other store error reads as observe.
  return GatewayMode::kObserve;
}

ServiceResult<std::variant<ModeChange, ProtectGateClosed>> set_project_mode(Services& services,
                                                                            ModeChange change) {
  if (util::is_blank(change.project_id)) {
    return std::unexpected(ServiceError::invalid("project_id is required"));
  }
  if (auto keys =
          check_keys({{"project_id", change.project_id}, {"operator_id", change.operator_id}});
      !keys) {
    return std::unexpected(keys.error());
  }
  // Only a change to enforce is gated; any other mode goes straight to the write.
  if (change.mode == GatewayMode::kEnforce) {
    auto observed = services.runtime.with(
        [&](runtime::Runtime& rt) { return rt.projects().count_receipts(change.project_id); });
    // The gate never opens on a count it could not make.
    if (!observed) return std::unexpected(ServiceError::from(observed.error()));
    // For example, 49 receipts return ProtectGateClosed{49, text} as a successful result rather
    // than an error, while 50 opens the gate.
    if (*observed < kProtectThreshold) {
      return ProtectGateClosed{*observed,
                               protect_gate_text(*observed, services.config.support_email)};
    }
  }
  // This is a new lock hold, separate from the count's.
  auto set = services.runtime.with([&](runtime::Runtime& rt) {
    return rt.set_mode(change.project_id, change.mode, change.operator_id);
  });
  if (!set) return std::unexpected(ServiceError::from(set.error()));
  // The change is echoed as requested, not read back from the store.
  return change;
}

ServiceResult<ProtectedClasses> set_protected_classes(Services& services,
                                                      std::string_view operator_id,
                                                      std::string_view project_id,
                                                      std::vector<std::string> classes) {
  ProtectedClasses result;
  // The operator is trimmed and refused when empty after trimming; the project is only checked for
  // blankness and is stored untrimmed.
  result.operator_id = std::string(util::trim_unicode(operator_id));
  if (result.operator_id.empty()) {
    return std::unexpected(ServiceError::invalid("operator_id is required"));
  }
  if (util::is_blank(project_id)) {
    return std::unexpected(ServiceError::invalid("project_id is required"));
  }
  if (auto keys = check_keys({{"project_id", project_id}, {"operator_id", result.operator_id}});
      !keys) {
    return std::unexpected(keys.error());
  }
  result.project_id = std::string(project_id);
  // The lock is held for the rest of the function, so the write, the mode rewrite and the
  // read-back see no other request in between.
  auto rt = services.runtime.lock();
  if (auto set = rt->set_protected_classes(project_id, std::move(classes)); !set) {
    return std::unexpected(ServiceError::from(set.error()));
  }
  // The mode is written again with the operator; a mode that cannot be read is left for
  // POST /api/mode to set, never written as observe.
  if (const auto mode = rt->mode(project_id))
    (void)rt->set_mode(project_id, *mode, result.operator_id);
  // The read-back reports what the store kept, for example one entry where the input listed a
  // class twice.
  auto stored = rt->protected_classes(project_id);
  if (!stored) return std::unexpected(ServiceError::from(stored.error()));
  result.classes = std::move(*stored);
  return result;
}

ServiceResult<records::SkillLane> authorize_lane(Services& services,
                                                 const LaneAuthorization& request) {
  // Only skill_id and action_class go through check_keys; authorizer_id and reason reach the
  // runtime as given.
  if (auto keys =
          check_keys({{"skill_id", request.skill_id}, {"action_class", request.action_class}});
      !keys) {
    return std::unexpected(keys.error());
  }
  auto lane = services.runtime.with([&](runtime::Runtime& rt) {
    return rt.authorize_lane(request.skill_id, request.action_class, request.authorizer_id,
                             request.reason);
  });
  if (!lane) return std::unexpected(ServiceError::from(lane.error()));
  return std::move(*lane);
}

}  // namespace quor::service
