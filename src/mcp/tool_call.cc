/*
 * Carries out tools/call. attach_repo goes to its own handler, and any other tool goes to the
 * gateway as a write attempt whose decision returns as pretty JSON text. First a repo argument may
 * move the session, and the session's project and repository fill in what the agent left out.
 * Unknown tools, calls without a repository, payloads that govern::nul_path_refusal refuses and
 * failed exchanges become tool error results; of the failures handled here, only a gateway answer
 * that is not JSON is fatal.
 */
#include "mcp/tool_call.h"

#include "canonical/json_writer.h"
#include "govern/tool_classify.h"
#include "govern/tool_input.h"
#include "mcp/attach.h"
#include "mcp/gateway_client.h"
#include "mcp/repo_slug.h"
#include "util/unicode.h"

namespace quor::mcp {
namespace {

std::string no_repository_text(std::string_view tool) {
  return "Quor could not tell which repository `" + std::string(tool) +
         "` is for, so it recorded nothing. Every action belongs to exactly one repository. "
         "Call attach_repo with the repository (\"owner/name\") first, or pass `repo` on this "
         "call.";
}

// A call's own repository moves the session to it; the same repository keeps the project.
void switch_repository(McpSession& session, const Json& arguments) {
  if (!arguments.is_object()) return;
  const auto repo = arguments.find("repo");
  if (repo == arguments.end() || !repo->is_string()) return;
  std::string slug =
      parse_repo_slug(repo->get_ref<const std::string&>(), session.settings.github_web_host);
  if (slug.empty() || session.current_repo == slug) return;
  session.current_repo = std::move(slug);
  session.current_project_id.reset();
}

// The session's project and repository, each only where the agent gave none.
void add_session_context(const McpSession& session, Json& arguments) {
  if (!arguments.is_object()) return;
  if (session.current_project_id && !arguments.contains("project_id")) {
    arguments["project_id"] = *session.current_project_id;
  }
  // Presence decides, so even "repo": null keeps the session's repository out, and the call then
  // counts as naming none.
  if (session.current_repo && !arguments.contains("repo")) {
    arguments["repo"] = *session.current_repo;
  }
}

bool names_a_repository(const Json& arguments) {
  if (!arguments.is_object()) return false;
  const auto repo = arguments.find("repo");
  return repo != arguments.end() && repo->is_string() &&
         !util::is_blank(repo->get_ref<const std::string&>());
}

}  // namespace

ToolCall ToolCall::from_params(const Json* params) {
  ToolCall call;
  if (params == nullptr || !params->is_object()) return call;
  if (const auto name = params->find("name"); name != params->end() && name->is_string()) {
    call.name = name->get<std::string>();
  }
  if (const auto arguments = params->find("arguments"); arguments != params->end()) {
    call.arguments = *arguments;
  }
  return call;
}

McpResult<Json> call_tool(McpSession& session, const ToolCall& call) {
  const GatewayClient gateway(session.settings.gateway_base, session.settings.authorization);
  if (call.name == "attach_repo") return attach_repo(session, gateway, call.arguments);

  // The switch runs before the name is checked, so an unknown tool that names a new repository
  // still moves the session.
  switch_repository(session, call.arguments);
  Json payload = call.arguments;
  add_session_context(session, payload);
  if (!govern::classify_tool_name(call.name)) return tool_error_result("unknown tool " + call.name);
  if (!names_a_repository(payload)) return tool_error_result(no_repository_text(call.name));
  // The gateway refuses such a call too, but the agent would learn only its status.
  if (auto refusal = govern::nul_path_refusal(payload)) return tool_error_result(*refusal);

  Json attempt = Json::object();
  attempt["actor_id"] = session.settings.agent_id;
  attempt["operation"] = call.name;
  attempt["origin"] = "mcp";
  attempt["payload"] = std::move(payload);
  auto answer = gateway.send("POST", kWriteAttemptsPath, attempt);
  // A failed exchange or a status of 400 or more reaches the agent as a tool error.
  if (!answer) return tool_error_result(std::move(answer.error()));
  auto decision = answer_json(*answer);
  if (!decision) return std::unexpected(std::move(decision.error()));
  return text_result(canonical::to_pretty_json(*decision));
}

}  // namespace quor::mcp
