/*
 * Turns the two attempt-intake calls into HTTP answers. A raw tool call goes to the service's
 * submit_tool_call, which yields either an unclassified outcome or a decision. An unclassified
 * outcome is answered with disposition, origin and reason only. A decision is flattened by
 * decision_answer into nested lane, receipt and review objects. A full envelope goes to
 * submit_envelope and comes back as the decision's own value, with 201. Service failures go
 * through error_answer.
 */
#include "api/attempts.h"

#include <utility>

#include "api/answers.h"
#include "service/attempts.h"

namespace quor::api {
namespace {

using canonical::Json;
using records::GatewayMode;

// Absent optionals (advisory, review URL) become JSON null so their keys are always present; the
// enforce mode reads as "protect", every other mode as "watch".
Json decision_answer(const service::ToolCallDecision& outcome, const std::string& origin) {
  const records::GatewayDecision& decision = outcome.decision;
  Json lane = Json::object();
  lane["advisory"] = decision.advisory ? Json(std::string(decision.advisory->name())) : Json();
  lane["authority_state"] = std::string(decision.autonomy_state.name());
  lane["class"] = std::string(outcome.action_class.name());
  lane["project"] = decision.skill_id;
  Json receipt = Json::object();
  receipt["digest"] = decision.receipt.receipt_digest;
  Json review = Json::object();
  review["url"] = decision.review_url ? Json(*decision.review_url) : Json();

  Json answer = Json::object();
  answer["attempt_id"] = decision.attempt_id;
  answer["disposition"] = std::string(service::disposition(decision));
  answer["executed"] = decision.executed;
  answer["github_check"] = outcome.github_check;
  answer["lane"] = std::move(lane);
  answer["operating_mode"] = decision.mode == GatewayMode::kEnforce ? "protect" : "watch";
  answer["origin"] = origin;
  answer["reason"] = decision.reason;
  answer["receipt"] = std::move(receipt);
  answer["review"] = std::move(review);
  return answer;
}

}  // namespace

http::Response submit_write_attempt(service::Services& services, WriteAttemptRequest request) {
  // Copied first because request.origin is moved into the ToolCall below and the answer still
  // needs it.
  std::string origin = request.origin;
  auto outcome = service::submit_tool_call(
      services, service::ToolCall{std::move(request.origin), std::move(request.actor_id),
                                  std::move(request.operation), std::move(request.payload)});
  if (!outcome) return error_answer(outcome.error());
  // An unclassified call has no lane or receipt, so its answer carries three keys only.
  if (auto* unclassified = std::get_if<service::UnclassifiedToolCall>(&*outcome)) {
    Json answer = Json::object();
    answer["disposition"] = unclassified->disposition;
    answer["origin"] = origin;
    answer["reason"] = unclassified->reason;
    return http::json_response(200, answer);
  }
  return http::json_response(
      200, decision_answer(std::get<service::ToolCallDecision>(*outcome), origin));
}

http::Response submit_attempt(service::Services& services,
                              records::CanonicalActionEnvelope envelope) {
  auto decision = service::submit_envelope(services, std::move(envelope));
  if (!decision) return error_answer(decision.error());
  return http::json_response(201, decision->to_value());
}

}  // namespace quor::api
