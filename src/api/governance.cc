/*
 * Translates the operator's governance requests into service calls and each result into a sorted
 * JSON answer. The requests are: read or set a project's mode, set protected action classes, and
 * authorize a lane. Validation and storage happen in the service layer. This layer picks the query
 * key, shapes the answer and chooses the status: 200 on success, 403 for a closed Protect gate,
 * 400 via error_answer otherwise.
 */
#include "api/governance.h"

#include <utility>

#include "api/answers.h"
#include "service/governance.h"

namespace quor::api {

using canonical::Json;

http::Response get_mode(service::Services& services, std::string_view query) {
  const auto map = http::read_query_map(query);
  std::string project;
  // "project" wins whenever present, even empty: "?project=&project_id=a" asks about a blank
  // project, and the blank name is passed to project_mode as is.
  if (auto it = map.find("project"); it != map.end()) {
    project = it->second;
  } else if (auto id = map.find("project_id"); id != map.end()) {
    project = id->second;
  }
  auto mode = service::project_mode(services, project);
  if (!mode) return error_answer(mode.error());
  Json answer = Json::object();
  answer["mode"] = std::string(mode->name());
  answer["project_id"] = project;
  return http::json_response(200, answer);
}

http::Response set_mode(service::Services& services, const ModeRequest& request) {
  auto changed = service::set_project_mode(
      services, service::ModeChange{request.mode, request.operator_id, request.project_id});
  if (!changed) return error_answer(changed.error());
  Json answer = Json::object();
  // A closed gate is a successful service result, not an error, so it is answered 403 with the
  // observed count beside the threshold.
  if (auto* closed = std::get_if<service::ProtectGateClosed>(&*changed)) {
    answer["error"] = closed->text;
    answer["observed"] = closed->observed;
    answer["threshold"] = service::kProtectThreshold;
    return http::json_response(403, answer);
  }
  const auto& change = std::get<service::ModeChange>(*changed);
  answer["mode"] = std::string(change.mode.name());
  answer["operator_id"] = change.operator_id;
  answer["project_id"] = change.project_id;
  return http::json_response(200, answer);
}

http::Response set_protected_classes(service::Services& services, ProtectClassesRequest request) {
  auto stored = service::set_protected_classes(services, request.operator_id, request.project_id,
                                               std::move(request.classes));
  if (!stored) return error_answer(stored.error());
  Json classes = Json::array();
  // Echoes the classes as the service stored them, in its order, rather than as requested.
  for (const auto& name : stored->classes) classes.push_back(name);
  Json answer = Json::object();
  answer["operator_id"] = stored->operator_id;
  answer["project_id"] = stored->project_id;
  answer["protected_action_classes"] = std::move(classes);
  return http::json_response(200, answer);
}

http::Response authorize_lane(service::Services& services, const AuthorizeRequest& request) {
  auto lane = service::authorize_lane(
      services, {request.skill_id, request.action_class, request.authorizer_id, request.reason});
  if (!lane) return error_answer(lane.error());
  return http::json_response(200, lane->to_value());
}

}  // namespace quor::api
