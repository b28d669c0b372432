#include "api/api_routes.h"

#include <string>
#include <utility>

#include "api/attempts.h"
#include "api/body_reader.h"
#include "api/evidence.h"
#include "api/health.h"
#include "api/lanes.h"
#include "api/modes.h"
#include "api/payloads.h"
#include "api/protected_classes.h"
#include "api/request_records.h"
#include "api/reviews.h"

namespace quor::api {
namespace {

using gateway::Request;
using gateway::Response;

// A handler that reads the body as R and passes it on, or answers the refusal.
template <records::Record R, class F>
gateway::Handler with_body(F handle) {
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

void register_routes(gateway::Router& router, const gateway::AppState& state) {
  router.post("/v1/write-attempts",
              with_body<WriteAttemptRequest>([state](Request&, WriteAttemptRequest body) {
                return submit_write_attempt(state, std::move(body));
              }));
  router.post("/api/attempts", with_body<records::CanonicalActionEnvelope>(
                                   [state](Request&, records::CanonicalActionEnvelope body) {
                                     return submit_attempt(state, std::move(body));
                                   }));
  router.post("/api/reviews/:attempt_id/approve",
              with_body<ReviewRequest>([state](Request& request, ReviewRequest body) {
                return approve_review(state, attempt_param(request), body);
              }));
  router.post("/api/reviews/:attempt_id/reject",
              with_body<ReviewRequest>([state](Request& request, ReviewRequest body) {
                return reject_review(state, attempt_param(request), body);
              }));
  router.get("/api/reviews/:attempt_id/payload", [state](Request& request) {
    return get_review_payload(state, attempt_param(request));
  });
  router.post("/api/payloads/:attempt_id/export",
              with_body<PayloadExportRequest>([state](Request& request, PayloadExportRequest body) {
                return export_payload(state, attempt_param(request), body);
              }));
  router.post("/api/lanes/authorize",
              with_body<AuthorizeRequest>([state](Request&, AuthorizeRequest body) {
                return authorize_lane(state, body);
              }));
  router.get("/api/mode", [state](Request& request) { return get_mode(state, request.query); });
  router.post("/api/mode", with_body<ModeRequest>([state](Request&, ModeRequest body) {
                return set_mode(state, body);
              }));
  router.post("/api/protect/classes",
              with_body<ProtectClassesRequest>([state](Request&, ProtectClassesRequest body) {
                return set_protected_classes(state, std::move(body));
              }));
  router.get("/api/evidence/export", [state](Request&) { return export_evidence(state); });
  router.get("/readyz", [state](Request&) { return readyz(state); });
  router.get("/api/capture/health",
             [state](Request& request) { return capture_health(state, request.query); });
}

}  // namespace quor::api
