/*
 * Runs the JSON-RPC loop over one session. Each input line is read under a length cap, loses a
 * trailing CR and is checked as UTF-8. It then goes to parse_line, which mends and reads it, and
 * to handle_request, which dispatches by method. parse_line yields a request, a ready parse-error
 * reply or a fatal failure when the line is not JSON at all. Each reply is one compact line,
 * flushed before the next read, and any fatal result ends run_connector at once.
 */
#include "mcp/connector.h"

#include <string>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "mcp/catalogue.h"
#include "mcp/input_line.h"
#include "mcp/tool_call.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::mcp {
namespace {

// JSON-RPC 2.0 codes: -32700 for JSON the reader cannot hold, -32601 for a method with no branch
// below or a request that is not an object.
constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;

Json initialize_result() {
  Json capabilities = Json::object();
  capabilities["tools"] = Json::object();
  Json server = Json::object();
  server["name"] = std::string(kServerName);
  server["version"] = std::string(kServerVersion);
  Json result = Json::object();
  result["capabilities"] = std::move(capabilities);
  result["protocolVersion"] = std::string(kProtocolVersion);
  result["serverInfo"] = std::move(server);
  return result;
}

Json success_reply(const Json& id, Json result) {
  Json reply = Json::object();
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  return reply;
}

Json error_reply(const Json& id, int code, const std::string& message) {
  Json error = Json::object();
  error["code"] = code;
  error["message"] = message;
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

Json method_not_found_reply(const Json& id, const std::string& method) {
  return error_reply(id, kMethodNotFound, method);
}

// One line read as JSON: the request, or the reply to a line that is JSON the connector cannot
// hold (a number beyond a double, nesting deeper than the reader's limit), or a fatal failure
// for a line that is not JSON.
struct ParsedLine {
  std::optional<Json> request;
  std::optional<Json> reply;
};

// The mended text is read only when mend_line changed something. A read failure is fatal only if
// is_json_text also rejects the text; JSON the reader refuses, such as nesting beyond its limit,
// gets a -32700 reply with id null instead.
McpResult<ParsedLine> parse_line(const std::string& line) {
  const MendedLine mended = mend_line(line);
  const std::string& text = mended.changed ? mended.text : line;
  canonical::JsonReader reader(text);
  auto value = reader.read_any();
  if (value) {
    if (auto end = reader.finish(); !end) value = std::unexpected(end.error());
  }
  if (!value) {
    if (!is_json_text(text)) {
      return std::unexpected("standard input: " + value.error().to_string());
    }
    return ParsedLine{std::nullopt, error_reply(nullptr, kParseError, value.error().to_string())};
  }
  // A number was turned into null, so the request is not handled. An object without id is dropped
  // like a notification; for {"id":7,"n":1e999} the reply is -32700 with id 7, and an id that
  // itself overflowed reads as null.
  if (mended.out_of_range) {
    // Answered as a request with an id would be, its id kept when it could be read.
    if (value->is_object() && !value->contains("id")) return ParsedLine{};
    const Json id = value->is_object() ? (*value)["id"] : Json();
    return ParsedLine{std::nullopt, error_reply(id, kParseError, "number out of range")};
  }
  return ParsedLine{std::move(*value), std::nullopt};
}

}  // namespace

// The presence of "id", not its value, decides whether a reply goes out, so an id of null is still
// answered. A method that matches no branch leaves result empty, which becomes method-not-found.
McpResult<std::optional<Json>> handle_request(McpSession& session, const Json& request) {
  if (!request.is_object()) return method_not_found_reply(nullptr, "");
  const auto id_it = request.find("id");
  const std::optional<Json> id =
      id_it == request.end() ? std::nullopt : std::optional<Json>(*id_it);
  const auto method_it = request.find("method");
  const std::string method =
      method_it != request.end() && method_it->is_string() ? method_it->get<std::string>() : "";

  std::optional<Json> result;
  if (method == "initialize") {
    result = initialize_result();
  } else if (method == "notifications/initialized" || method == "notifications/cancelled") {
    return std::nullopt;
  } else if (method == "ping") {
    result = Json::object();
  } else if (method == "tools/list") {
    result = tools_list_result();
  } else if (method == "tools/call") {
    const auto params = request.find("params");
    auto done =
        call_tool(session, ToolCall::from_params(params == request.end() ? nullptr : &*params));
    // Only a tool's fatal failure ends the connector; refused or failed calls come back as a
    // result with isError.
    if (!done) return std::unexpected(std::move(done.error()));
    result = std::move(*done);
  }
  // A request without an id is a notification: carried out, never answered.
  if (!id) return std::nullopt;
  if (!result) return method_not_found_reply(*id, method);
  return success_reply(*id, std::move(*result));
}

McpResult<void> run_connector(const McpSettings& settings, std::istream& in, std::ostream& out,
                              size_t max_line_bytes) {
  // One session for the whole run, so a repository chosen in one tools/call carries over to later
  // calls and lines must be handled in input order.
  McpSession session(settings);
  std::string line;
  bool terminated = false;
  for (;;) {
    const LineRead read = read_input_line(in, line, terminated, max_line_bytes);
    if (read == LineRead::kEnd) break;
    if (read == LineRead::kTooLong) {
      return std::unexpected("standard input: a line is longer than " +
                             std::to_string(max_line_bytes) + " bytes");
    }
    // A line cut short by the end of input has no terminator to strip.
    if (terminated && line.ends_with('\r')) line.pop_back();
    if (!util::is_valid_utf8(line)) {
      return std::unexpected(std::string("standard input: stream did not contain valid UTF-8"));
    }
    if (util::is_blank(line)) continue;
    auto parsed = parse_line(line);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    std::optional<Json> reply = std::move(parsed->reply);
    if (parsed->request) {
      auto handled = handle_request(session, *parsed->request);
      if (!handled) return std::unexpected(std::move(handled.error()));
      reply = std::move(*handled);
    }
    if (!reply) continue;
    out << canonical::to_compact_json(*reply) << '\n';
    // Flushed each time so the client has the reply before it sends the next request; a write
    // failure then shows in the stream state.
    out.flush();
    if (!out)
      return std::unexpected(std::string("standard output: the reply could not be written"));
  }
  if (in.bad()) return std::unexpected(std::string("standard input: the read failed"));
  return {};
}

}  // namespace quor::mcp
