/*
 * Thin HTTP adapters for the project routes. Each function passes its arguments to one service
 * call and hands any service error to error_answer. On success it builds a Json object and answers
 * 200 with it. Json objects keep their keys in bytewise order, so the order in which keys are
 * assigned below never changes the emitted text.
 */
#include "api/projects.h"

#include <utility>

#include "api/answers.h"
#include "service/github_events.h"
#include "service/observation.h"
#include "service/projects.h"

namespace quor::api {

using canonical::Json;

// The request is taken by value, so its fields are moved into NewProject in the order kind, name,
// repo, agents rather than copied; the caller's record is left moved-from.
http::Response create_project(service::Services& services, CreateProject request) {
  auto project = service::create_project(
      services, service::NewProject{std::move(request.kind), std::move(request.name),
                                    std::move(request.repo), std::move(request.agents)});
  // Any failure of the service call, whatever its cause, is turned into the answer by
  // error_answer; no project is returned in that case.
  if (!project) return error_answer(project.error());
  return http::json_response(200, project->to_value());
}

http::Response attach_project_agent(service::Services& services, std::string_view project_id,
                                    const AttachProjectAgent& request) {
  auto project = service::attach_project_agent(services, project_id, request.agent);
  if (!project) return error_answer(project.error());
  return http::json_response(200, project->to_value());
}

http::Response observe_project(service::Services& services, std::string_view project_id) {
  auto project = service::observe_project(services, project_id);
  if (!project) return error_answer(project.error());
  // class_counts is rebuilt as a JSON object, so it comes out in bytewise key order whatever order
  // the project holds it in.
  Json class_counts = Json::object();
  for (const auto& [name, count] : project->class_counts) class_counts[name] = count;
  Json answer = Json::object();
  answer["class_counts"] = std::move(class_counts);
  // "classified" is true only when classified_at holds a value. "classify_error" is JSON null when
  // there is no error, so the key is present in every answer.
  answer["classified"] = project->classified_at.has_value();
  answer["classify_error"] = project->classify_error ? Json(*project->classify_error) : Json();
  answer["files"] = project->classified_files;
  answer["observing"] = project->observing;
  answer["skill_id"] = project->skill_id;
  answer["truncated"] = project->classified_truncated;
  answer["project"] = project->to_value();
  return http::json_response(200, answer);
}

http::Response sync_project(service::Services& services, std::string_view project_id) {
  // The sync result carries both the stored project and the imported and skipped counts; only
  // those three values are answered.
  auto sync = service::sync_github_project(services, project_id);
  if (!sync) return error_answer(sync.error());
  Json answer = Json::object();
  answer["imported"] = sync->counts.imported;
  answer["project"] = sync->project.to_value();
  answer["skipped"] = sync->counts.skipped;
  return http::json_response(200, answer);
}

}  // namespace quor::api
