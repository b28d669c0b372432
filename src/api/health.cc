/*
 * Health and export routes. readyz maps the store probe to 200 or 503. capture_health reads two
 * optional query keys and reports the folder watch's canary. export_evidence starts an export in
 * the service and streams it as the response body.
 */
#include "api/health.h"

#include <array>
#include <memory>
#include <utility>

#include "api/answers.h"
#include "service/evidence.h"
#include "service/health.h"

namespace quor::api {

using canonical::Json;

http::Response readyz(service::Services& services) {
  if (auto ready = service::readiness(services); !ready) {
    Json answer = Json::object();
    answer["error"] = ready.error().message;
    answer["status"] = "not_ready";
    return http::json_response(503, answer);
  }
  return http::json_response(200, Json{{"status", "ready"}});
}

http::Response capture_health(service::Services& services, std::string_view query) {
  // Neither key is required; a key given twice makes read_query_record return its refusal.
  static constexpr std::array<http::QueryField, 2> kFields{{{"project_id"}, {"canary_id"}}};
  auto values = http::read_query_record(query, kFields);
  if (!values) return std::move(values.error());
  const std::optional<std::string>& project_id = (*values)[0];
  service::CaptureHealth health = service::capture_health(services, project_id, (*values)[1]);
  Json answer = Json::object();
  answer["canary"] = health.canary ? std::move(*health.canary) : Json();
  answer["project_id"] = project_id ? Json(*project_id) : Json();
  answer["route_healthy"] = health.route_healthy;
  answer["watcher_live"] = health.route_healthy;
  return http::json_response(200, answer);
}

http::Response export_evidence(service::Services& services) {
  auto document = service::export_evidence(services);
  if (!document) return error_answer(document.error());
  http::Response response;
  response.headers.set("content-type", std::string(http::kJsonContentType));
  // The export is held through a shared_ptr so the callback can be copied while every copy drains
  // the same export; each call asks it for the next piece into out.
  response.body_stream = [document = std::shared_ptr<service::EvidenceExport>(
                              std::move(*document))](std::string& out) {
    return document->next(out);
  };
  return response;
}

}  // namespace quor::api
