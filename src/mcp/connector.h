#pragma once

#include <istream>
#include <optional>
#include <ostream>

#include "canonical/json.h"
#include "mcp/input_line.h"
#include "mcp/session.h"

// The connector's protocol loop: JSON-RPC 2.0, one JSON value per input line, one compact
// reply line per answered request, flushed before the next line is read. Requests are
// handled strictly one after another on the calling thread. The output stream carries
// replies only; the connector writes nothing anywhere else.
namespace quor::mcp {

inline constexpr std::string_view kProtocolVersion = "2024-11-05";
inline constexpr std::string_view kServerName = "quor-mcp-github";
inline constexpr std::string_view kServerVersion = "0.5.4";

// Reads and answers lines until the input ends (success) or a fatal failure: a line that is
// not valid UTF-8 or not one JSON value, a line longer than `max_line_bytes`, a failed read or
// write, or a tool's fatal failure. A line that is JSON is never fatal: a lone surrogate escape
// reads as U+FFFD, and a line the connector cannot hold (a number beyond a double, nesting
// deeper than the JSON reader's limit) gets a JSON-RPC parse error (-32700): for a number, with
// the request's id (none for a request without one); for nesting, with the id null.
McpResult<void> run_connector(const McpSettings& settings, std::istream& in, std::ostream& out,
                              size_t max_line_bytes = kMaxLineBytes);

// The reply to one parsed request, if it gets one. Known methods run with or without an id;
// an object without "id" is a notification and is never answered; a value that is not an
// object gets method-not-found with id null.
McpResult<std::optional<Json>> handle_request(McpSession& session, const Json& request);

}  // namespace quor::mcp
