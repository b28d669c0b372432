#pragma once

#include "api/request_records.h"
#include "main/app_state.h"
#include "main/http.h"
#include "records/envelope.h"

// The two doors through which an attempt is decided over HTTP: a raw tool call from an agent
// hook or the MCP connector (POST /v1/write-attempts), and a complete envelope chosen by the
// client (POST /api/attempts).
namespace quor::api {

// The three agent hooks; compared byte for byte.
inline constexpr std::string_view kCursorHook = "cursor_hook";
inline constexpr std::string_view kClaudeHook = "claude_hook";
inline constexpr std::string_view kComputerUseHook = "computer_use_hook";

// POST /v1/write-attempts. Lock spans: a short one for a hook's heartbeat; the envelope is
// built outside the lock; then either a short one for the project mode of a lenient answer, or
// one from the hook-write marks through evaluation and the check run to the answer.
gateway::Response submit_write_attempt(const gateway::AppState& state, WriteAttemptRequest request);

// POST /api/attempts: 201 with the whole decision (keys sorted at every level), or 400. A blank
// attempt_id gets a fresh one; a caller-chosen id that is already stored is refused rather than
// overwriting the other attempt's envelope. One lock span from the id check to the answer.
gateway::Response submit_attempt(const gateway::AppState& state,
                                 records::CanonicalActionEnvelope envelope);

}  // namespace quor::api
