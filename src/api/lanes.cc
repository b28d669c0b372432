/*
 * Authorizes a lane's promotion under one hold of the runtime lock, answering with the promoted
 * lane or 400 with the refusal's text.
 */
#include "api/lanes.h"

namespace quor::api {

gateway::Response authorize_lane(const gateway::AppState& state, const AuthorizeRequest& request) {
  auto rt = state.runtime.lock();
  auto lane = rt->authorize_lane(request.skill_id, request.action_class, request.authorizer_id,
                                 request.reason);
  if (!lane) return gateway::error_response(400, lane.error().to_string());
  return gateway::json_response(200, lane->to_value());
}

}  // namespace quor::api
