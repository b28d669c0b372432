#include "api/api_routes.h"

#include <memory>
#include <string>
#include <utility>

#include "api/attempts.h"
#include "api/body_reader.h"
#include "api/governance.h"
#include "api/health.h"
#include "api/request_records.h"
#include "api/reviews.h"
#include "api/state.h"

namespace quor::api {
namespace {

using http::Request;
using http::Response;

// A handler that reads the body as R and passes it on, or answers the refusal.
template <records::Record R, class F>
http::Handler with_body(F handle) {
  return [handle = std::move(handle)](Request& request) -> Response {
    auto body = read_json_body<R>(request);
    if (!body) return std::move(body.error());
    return handle(request, std::move(*body));
  };
}

std::string attempt_param(const Request& request) {
  return std::string(request.param("attempt_id").value_or(""));
}

}  // namespace

void register_routes(http::Router& router, service::Services& services) {
  router.post("/v1/write-attempts",
              with_body<WriteAttemptRequest>([&services](Request&, WriteAttemptRequest body) {
                return submit_write_attempt(services, std::move(body));
              }));
  router.post("/api/attempts", with_body<records::CanonicalActionEnvelope>(
                                   [&services](Request&, records::CanonicalActionEnvelope body) {
                                     return submit_attempt(services, std::move(body));
                                   }));
  router.post("/api/reviews/:attempt_id/approve",
              with_body<ReviewRequest>([&services](Request& request, ReviewRequest body) {
                return approve_review(services, attempt_param(request), body);
              }));
  router.post("/api/reviews/:attempt_id/reject",
              with_body<ReviewRequest>([&services](Request& request, ReviewRequest body) {
                return reject_review(services, attempt_param(request), body);
              }));
  router.get("/api/reviews/:attempt_id/payload", [&services](Request& request) {
    return get_review_payload(services, attempt_param(request));
  });
  router.post(
      "/api/payloads/:attempt_id/export",
      with_body<PayloadExportRequest>([&services](Request& request, PayloadExportRequest body) {
        return export_payload(services, attempt_param(request), body);
      }));
  router.post("/api/lanes/authorize",
              with_body<AuthorizeRequest>([&services](Request&, AuthorizeRequest body) {
                return authorize_lane(services, body);
              }));
  router.get("/api/mode",
             [&services](Request& request) { return get_mode(services, request.query); });
  router.post("/api/mode", with_body<ModeRequest>([&services](Request&, ModeRequest body) {
                return set_mode(services, body);
              }));
  router.post("/api/protect/classes",
              with_body<ProtectClassesRequest>([&services](Request&, ProtectClassesRequest body) {
                return set_protected_classes(services, std::move(body));
              }));
  router.get("/api/evidence/export", [&services](Request&) { return export_evidence(services); });
  router.get("/readyz", [&services](Request&) { return readyz(services); });
  router.get("/api/capture/health",
             [&services](Request& request) { return capture_health(services, request.query); });
  // The state view's connection and row cache live as long as the routes.
  auto views = std::make_shared<control_plane::StateViews>(services, services.open_reader);
  router.get("/api/state", [views](Request& request) { return get_state(*views, request.query); });
  router.get("/api/projects", [views](Request&) { return list_projects(*views); });
}

}  // namespace quor::api
