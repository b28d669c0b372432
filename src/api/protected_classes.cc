/*
 * Handles the route that replaces a project's protected classes. It checks operator_id and
 * project_id before taking the runtime lock. Under that lock it stores the classes, rewrites the
 * project's mode and reads the stored set back.
 */
#include "api/protected_classes.h"

#include <string>
#include <utility>

#include "util/unicode.h"

namespace quor::api {

using records::GatewayMode;
using records::Json;

gateway::Response set_protected_classes(const gateway::AppState& state,
                                        ProtectClassesRequest request) {
  // The operator id is trimmed before the empty check, so an id made only of trimmed characters is
  // refused, and the trimmed form is what gets recorded and answered.
  const std::string operator_id(util::trim_unicode(request.operator_id));
  if (operator_id.empty()) return gateway::error_response(400, "operator_id is required");
  // project_id is only tested for blankness and is not trimmed: the untrimmed text is used for
  // every runtime call and echoed in the answer.
  if (util::is_blank(request.project_id)) {
    return gateway::error_response(400, "project_id is required");
  }
  // The lock lives until return, so no other request can change the classes between the write and
  // the read-back below.
  auto rt = state.runtime.lock();
  if (auto set = rt->set_protected_classes(request.project_id, std::move(request.classes)); !set) {
    return gateway::error_response(400, set.error().to_string());
  }
  // A project with no mode yet is given kObserve. The set_mode result is discarded, so a failed
  // rewrite does not change the 200 answer.
  const GatewayMode mode = rt->mode(request.project_id).value_or(GatewayMode::kObserve);
  (void)rt->set_mode(request.project_id, mode, operator_id);
  Json classes = Json::array();
  // The answer lists what the runtime holds after the write, not the request's list, so any
  // normalising done by set_protected_classes shows here.
  for (const auto& name : rt->protected_classes(request.project_id)) classes.push_back(name);
  Json answer = Json::object();
  answer["operator_id"] = operator_id;
  answer["project_id"] = request.project_id;
  answer["protected_action_classes"] = std::move(classes);
  return gateway::json_response(200, answer);
}

}  // namespace quor::api
