#pragma once

#include "canonical/json.h"
#include "mcp/session.h"

// tools/call: attach_repo is carried out here (attach.h); every other call becomes one write
// attempt posted to the gateway, whose answer is handed back as the tool's result. A tool's
// own failure is an error result; only a success answer that is not JSON is fatal.
namespace quor::mcp {

inline constexpr std::string_view kWriteAttemptsPath = "/v1/write-attempts";

// The name and arguments of a call, from the request's "params": the name when it is a text
// (else ""), the arguments as given (null and arrays included; {} when missing).
struct ToolCall {
  std::string name;
  Json arguments = Json::object();

  static ToolCall from_params(const Json* params);
};

// Runs one call and returns its tool result, or a fatal failure.
McpResult<Json> call_tool(McpSession& session, const ToolCall& call);

}  // namespace quor::mcp
