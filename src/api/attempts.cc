#include "api/attempts.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/decision_checks.h"
#include "govern/envelope_builder.h"
#include "govern/tool_input.h"
#include "util/random.h"
#include "util/unicode.h"

namespace quor::api {
namespace {

using records::DecisionStatus;
using records::GatewayMode;
using records::Json;

bool is_hook(std::string_view origin) {
  return origin == kCursorHook || origin == kClaudeHook || origin == kComputerUseHook;
}

std::string new_attempt_id() { return "attempt-" + util::uuid_v4(); }

std::string_view disposition(const records::GatewayDecision& decision) {
  switch (decision.status.value()) {
    case DecisionStatus::kAllow:
      return decision.mode == GatewayMode::kEnforce ? "authorized" : "observed";
    case DecisionStatus::kReviewRequired:
      return "held_for_review";
    case DecisionStatus::kBlock:
      break;
  }
  return "blocked";
}

// The tool input of a hook: payload.arguments, with the payload's repo and project id added
// when it is an object that does not name them itself. Takes the arguments out of `payload`.
Json hook_tool_input(Json& payload, const std::optional<std::string>& project_id) {
  if (!payload.is_object()) return Json::object();
  auto arguments = payload.find("arguments");
  if (arguments == payload.end()) return Json::object();
  Json input = std::move(*arguments);
  if (!input.is_object()) return input;
  if (!input.contains("repo")) {
    auto repo = payload.find("repo");
    if (repo != payload.end() && repo->is_string() &&
        !repo->get_ref<const std::string&>().empty()) {
      input["repo"] = *repo;
    }
  }
  if (!input.contains("project_id") && project_id && !project_id->empty()) {
    input["project_id"] = *project_id;
  }
  return input;
}

}  // namespace

gateway::Response submit_write_attempt(const gateway::AppState& state,
                                       WriteAttemptRequest request) {
  if (!request.operation) return gateway::error_response(400, "operation is required");
  Json payload = request.payload ? std::move(*request.payload) : Json::object();
  std::optional<std::string> project_id;
  if (payload.is_object()) {
    auto member = payload.find("project_id");
    if (member != payload.end() && member->is_string()) project_id = member->get<std::string>();
  }
  const std::string& origin = request.origin;
  const bool hook = is_hook(origin);

  std::optional<std::string_view> project;
  if (project_id) project = *project_id;
  // In a scope of its own: inside a larger transaction its failure undoes only itself.
  const auto record_heartbeat = [&](govern::Runtime& rt) {
    if (!hook) return;
    (void)rt.transaction([&]() -> govern::RuntimeResult<void> {
      return rt.record_connector_heartbeat(origin, project, request.actor_id);
    });
  };

  Json tool_input = hook ? hook_tool_input(payload, project_id) : std::move(payload);
  auto built = govern::envelope_from_tool_call(request.actor_id, *request.operation,
                                               std::move(tool_input), new_attempt_id());
  if (!built) {
    state.runtime.with(record_heartbeat);
    if (origin != kClaudeHook && origin != kComputerUseHook) {
      return gateway::error_response(400, built.error());
    }
    // The Claude and computer-use hooks act on a disposition, so an unclassifiable call is
    // still answered with one: observed only where the project is known to be in observe mode.
    bool observed = false;
    if (project_id) {
      auto rt = state.runtime.lock();
      auto mode = rt->mode(*project_id);
      observed = mode && *mode == GatewayMode::kObserve;
    }
    Json answer = Json::object();
    answer["disposition"] = observed ? "observed" : "blocked";
    answer["origin"] = origin;
    answer["reason"] = built.error();
    return gateway::json_response(200, answer);
  }

  records::CanonicalActionEnvelope& envelope = *built;
  const records::ActionClass action_class = envelope.action_class;
  // Only the check run needs the whole envelope after evaluation; copy it only then.
  const bool checks = decision_checks_enabled();
  std::optional<records::CanonicalActionEnvelope> for_check;
  if (checks) for_check = envelope.clone();

  std::vector<std::string> hook_paths;
  if (origin == kCursorHook || origin == kClaudeHook) {
    hook_paths = govern::tool_call_paths(envelope.payload);
  }
  // Everything the evaluation derives from the envelope alone is done before the lock.
  govern::RuntimeResult<govern::PreparedAttempt> prepared =
      state.runtime.prepare_attempt(std::move(envelope));
  const auto mark_hook_writes = [&](govern::Runtime& rt) {
    if (!hook_paths.empty()) (void)rt.mark_hook_writes(hook_paths);
  };

  // The heartbeat, the hook-write marks and the evaluation go into one store transaction, each
  // in a scope of its own (so a failed mark never fails the evaluation): one durable commit.
  const auto decide = [&](govern::Runtime& rt) -> govern::RuntimeResult<records::GatewayDecision> {
    record_heartbeat(rt);
    mark_hook_writes(rt);
    if (!prepared) return std::unexpected(prepared.error());
    return rt.evaluate_prepared(std::move(*prepared));
  };
  govern::RuntimeResult<records::GatewayDecision> decision =
      std::unexpected(govern::RuntimeError::store("not evaluated"));
  Json github_check = nullptr;
  if (for_check) {
    // The check run is published under the lock right after the decision.
    auto rt = state.runtime.lock();
    auto committed = rt->transaction([&]() -> govern::RuntimeResult<void> {
      decision = decide(*rt);
      return {};
    });
    if (!committed) decision = std::unexpected(committed.error());
    if (decision) github_check = publish_check_or_null(*for_check, *decision);
  } else {
    // Decisions queued together share one commit; the answer waits until it is durable.
    auto [result, commit_error] = state.runtime.with_group_commit(decide);
    decision = std::move(result);
    if (decision && commit_error)
      decision = std::unexpected(govern::RuntimeError::store(*commit_error));
  }
  if (!decision) return gateway::error_response(400, decision.error().to_string());

  Json lane = Json::object();
  lane["advisory"] = decision->advisory ? Json(std::string(decision->advisory->name())) : Json();
  lane["authority_state"] = std::string(decision->autonomy_state.name());
  lane["class"] = std::string(action_class.name());
  lane["project"] = decision->skill_id;
  Json receipt = Json::object();
  receipt["digest"] = decision->receipt.receipt_digest;
  Json review = Json::object();
  review["url"] = decision->review_url ? Json(*decision->review_url) : Json();

  Json answer = Json::object();
  answer["attempt_id"] = decision->attempt_id;
  answer["disposition"] = std::string(disposition(*decision));
  answer["executed"] = decision->executed;
  answer["github_check"] = std::move(github_check);
  answer["lane"] = std::move(lane);
  answer["operating_mode"] = decision->mode == GatewayMode::kEnforce ? "protect" : "watch";
  answer["origin"] = origin;
  answer["reason"] = decision->reason;
  answer["receipt"] = std::move(receipt);
  answer["review"] = std::move(review);
  return gateway::json_response(200, answer);
}

gateway::Response submit_attempt(const gateway::AppState& state,
                                 records::CanonicalActionEnvelope envelope) {
  const bool chosen_id = !util::is_blank(envelope.attempt_id);
  if (!chosen_id) envelope.attempt_id = new_attempt_id();
  const bool checks = decision_checks_enabled();
  std::optional<records::CanonicalActionEnvelope> for_check;
  if (checks) for_check = envelope.clone();

  auto rt = state.runtime.lock();
  if (chosen_id) {
    // Evaluation stores the envelope under its id: an id already in use would replace another
    // attempt's captured payload under receipts that were signed for the old one.
    auto stored = rt->envelope(envelope.attempt_id);
    if (stored) {
      return gateway::error_response(400,
                                     "attempt " + envelope.attempt_id +
                                         " already exists; leave attempt_id blank to get a new id");
    }
    if (stored.error().kind() != govern::RuntimeError::Kind::kEscrowNotFound) {
      return gateway::error_response(400, stored.error().to_string());
    }
  }
  auto decision = rt->evaluate_attempt(std::move(envelope));
  if (!decision) return gateway::error_response(400, decision.error().to_string());
  if (for_check) (void)publish_check_or_null(*for_check, *decision);
  return gateway::json_response(201, decision->to_value());
}

}  // namespace quor::api
