#pragma once

#include "api/request_records.h"
#include "main/app_state.h"
#include "main/http.h"

namespace quor::api {

// POST /api/protect/classes: replaces a project's protected classes and records the operator
// as the last to change the project's protection (its mode is rewritten unchanged). One lock
// span covers the write, the mode rewrite and the read-back, so the answer shows exactly the
// set this request stored.
gateway::Response set_protected_classes(const gateway::AppState& state,
                                        ProtectClassesRequest request);

}  // namespace quor::api
