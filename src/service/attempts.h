#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "canonical/json.h"
#include "records/decision.h"
#include "records/envelope.h"
#include "service/error.h"
#include "service/services.h"

// Deciding attempts: a raw tool call from an agent hook or the MCP connector, and a complete
// envelope chosen by the client. Nothing slow runs under the runtime lock: the envelope is built
// and prepared before it, and the decision's check run is published after the commit.
namespace quor::service {

// The three agent hooks; compared byte for byte.
inline constexpr std::string_view kCursorHook = "cursor_hook";
inline constexpr std::string_view kClaudeHook = "claude_hook";
inline constexpr std::string_view kComputerUseHook = "computer_use_hook";

bool is_hook_origin(std::string_view origin);

// One tool call as an agent's door reports it.
struct ToolCall {
  std::string origin;                      // a hook, "mcp", ... or empty
  std::string actor_id;                    // the agent's id
  std::optional<std::string> operation;    // the tool's name
  std::optional<canonical::Json> payload;  // the call's input
};

// A decided tool call.
struct ToolCallDecision {
  records::GatewayDecision decision;
  records::ActionClass action_class;
  canonical::Json github_check;  // GitHub's answer to the check run; null when none was made
};

// A hook call that could not be classified, still answered with a disposition because the
// Claude and computer-use hooks act on one: "observed" where the project is known to be in
// observe mode, else "blocked".
struct UnclassifiedToolCall {
  std::string disposition;
  std::string reason;
};

using ToolCallOutcome = std::variant<ToolCallDecision, UnclassifiedToolCall>;

// Records a hook's heartbeat, takes the tool input out of the payload, takes the files a Cursor
// or Claude hook names to their real names in the watched folder (service/hook_files.h), builds
// the envelope under a fresh "attempt-" id and decides it; the hook-write marks name those
// files' paths in the folder. The heartbeat, the hook-write marks and the
// evaluation share one durable commit with other decisions queued at the same time, each in a
// scope of its own, so a failed mark never fails the evaluation. A tool input whose path holds
// U+0000 is refused (invalid, govern::nul_path_refusal) before anything is recorded.
ServiceResult<ToolCallOutcome> submit_tool_call(Services& services, ToolCall call);

inline constexpr std::string_view kReservedAttemptId =
    "attempt ids starting with \"github-\" are reserved for imported GitHub events; leave "
    "attempt_id blank to get a new id";

// Decides a client-built envelope. A blank attempt id gets a fresh one; a caller-chosen id that
// is already stored is refused rather than overwriting the other attempt's envelope, and so is
// one in the import's "github-" namespace (kReservedAttemptId), before anything is read. The
// evaluation shares one durable commit with other decisions queued at the same time.
ServiceResult<records::GatewayDecision> submit_envelope(Services& services,
                                                        records::CanonicalActionEnvelope envelope);

// "authorized" or "observed" (ALLOW in enforce or observe mode), "held_for_review", "blocked".
std::string_view disposition(const records::GatewayDecision& decision);

}  // namespace quor::service
