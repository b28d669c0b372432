#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "api/request_records.h"
#include "main/app_state.h"
#include "main/http.h"

// Reading and setting a project's gateway mode, with the Protect gate in front of enforcement.
namespace quor::api {

// Observed changes (signed receipt chains of the project) needed before enforcement.
inline constexpr uint64_t kProtectThreshold = 50;

// The contact named in the gate's refusal: QUOR_SUPPORT_EMAIL trimmed, else the default.
inline constexpr std::string_view kDefaultSupportEmail = "support@zoltware.dev";
std::string support_email();

// "Protect unlocks after 50 observed changes (this room has N). Need it sooner? Email X."
std::string protect_gate_text(uint64_t observed);

// GET /api/mode?project=...: the mode of "project" when that key is given (even blank), else of
// "project_id". 400 for a blank project; a mode that cannot be read is "observe".
gateway::Response get_mode(const gateway::AppState& state, std::string_view query);

// POST /api/mode. Enforcement passes the gate first, in a lock span of its own (an attempt
// evaluated between the count and the write is not counted); the write is a second span.
gateway::Response set_mode(const gateway::AppState& state, const ModeRequest& request);

}  // namespace quor::api
