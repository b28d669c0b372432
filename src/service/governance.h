#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "records/enums.h"
#include "records/skill.h"
#include "service/error.h"
#include "service/services.h"

// An operator's governance settings: a project's mode behind the Protect gate, its protected
// classes, and the human authorisation of a lane.
namespace quor::service {

// Observed changes (signed receipt chains of the project) needed before enforcement.
inline constexpr uint64_t kProtectThreshold = 50;

// "Protect unlocks after 50 observed changes (this room has N). Need it sooner? Email X."
std::string protect_gate_text(uint64_t observed, std::string_view support_email);

// The stored mode of a project; "observe" when the store fails. A stored row that cannot be read
// is that error, naming the row. Invalid for a blank project.
ServiceResult<records::GatewayMode> project_mode(Services& services, std::string_view project);

// Refused by the Protect gate: how many observed changes the project has.
struct ProtectGateClosed {
  uint64_t observed = 0;
  std::string text;
};

struct ModeChange {
  records::GatewayMode mode;
  std::string operator_id;
  std::string project_id;
};

// Sets the mode. Enforcement passes the gate first, in a lock span of its own (an attempt
// evaluated between the count and the write is not counted).
ServiceResult<std::variant<ModeChange, ProtectGateClosed>> set_project_mode(Services& services,
                                                                            ModeChange change);

struct ProtectedClasses {
  std::string operator_id;  // trimmed
  std::string project_id;
  std::set<std::string> classes;  // as stored, read back in the same lock span
};

// Replaces a project's protected classes and records the operator as the last to change the
// project's protection (its mode is rewritten unchanged; a mode that cannot be read is left as
// it is).
ServiceResult<ProtectedClasses> set_protected_classes(Services& services,
                                                      std::string_view operator_id,
                                                      std::string_view project_id,
                                                      std::vector<std::string> classes);

struct LaneAuthorization {
  std::string skill_id;
  std::string action_class;  // plain text, matched against the lane by the Runtime
  std::string authorizer_id;
  std::string reason;
};

// A human's authorisation of a lane's promotion to bounded_autonomous; the promoted lane.
ServiceResult<records::SkillLane> authorize_lane(Services& services,
                                                 const LaneAuthorization& request);

}  // namespace quor::service
