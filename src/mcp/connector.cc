#include "mcp/connector.h"

#include <string>

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "mcp/catalogue.h"
#include "mcp/tool_call.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::mcp {
namespace {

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

Json method_not_found_reply(const Json& id, const std::string& method) {
  Json error = Json::object();
  error["code"] = kMethodNotFound;
  error["message"] = method;
  Json reply = Json::object();
  reply["error"] = std::move(error);
  reply["id"] = id;
  reply["jsonrpc"] = "2.0";
  return reply;
}

// One line as JSON: the whole line is one value, with JSON white space around it at most.
McpResult<Json> parse_line(const std::string& line) {
  canonical::JsonReader reader(line);
  auto value = reader.read_any();
  if (value) {
    if (auto end = reader.finish(); !end) value = std::unexpected(end.error());
  }
  if (!value) return std::unexpected("standard input: " + value.error().to_string());
  return std::move(*value);
}

}  // namespace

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
    if (!done) return std::unexpected(std::move(done.error()));
    result = std::move(*done);
  }
  // A request without an id is a notification: carried out, never answered.
  if (!id) return std::nullopt;
  if (!result) return method_not_found_reply(*id, method);
  return success_reply(*id, std::move(*result));
}

McpResult<void> run_connector(const McpSettings& settings, std::istream& in, std::ostream& out) {
  McpSession session(settings);
  std::string line;
  while (std::getline(in, line)) {
    // A line cut short by the end of input has no terminator to strip.
    if (!in.eof() && line.ends_with('\r')) line.pop_back();
    if (!util::is_valid_utf8(line)) {
      return std::unexpected(std::string("standard input: stream did not contain valid UTF-8"));
    }
    if (util::is_blank(line)) continue;
    auto request = parse_line(line);
    if (!request) return std::unexpected(std::move(request.error()));
    auto reply = handle_request(session, *request);
    if (!reply) return std::unexpected(std::move(reply.error()));
    if (!*reply) continue;
    out << canonical::to_compact_json(**reply) << '\n';
    out.flush();
    if (!out)
      return std::unexpected(std::string("standard output: the reply could not be written"));
  }
  if (in.bad()) return std::unexpected(std::string("standard input: the read failed"));
  return {};
}

}  // namespace quor::mcp
