/*
 * Binds each HTTP method and path of the API to the service call that answers it. Routes that take
 * a JSON body go through with_body, which decodes the body into a record type and answers the
 * refusal itself when decoding fails, so handlers only ever see a well-formed record. Path
 * parameters are read by name and come through as empty text when absent. Every handler holds the
 * Services by reference, so the Services must outlive the router's use of these routes.
 */
#include "api/api_routes.h"

#include <memory>
#include <string>
#include <utility>

#include "api/attempts.h"
#include "api/body_reader.h"
#include "api/github.h"
#include "api/governance.h"
#include "api/health.h"
#include "api/projects.h"
#include "api/request_records.h"
#include "api/review_links.h"
#include "api/reviews.h"
#include "api/state.h"
#include "api/views.h"

namespace quor::api {
namespace {

using http::Request;
using http::Response;

// A handler that reads the body as R and passes it on, or answers the refusal.
template <records::Record R, class F>
http::Handler with_body(F handle) {
  // The handler is moved into the lambda, so each route owns its own copy; the request is passed
  // on with the decoded record so handlers can still read path parameters.
  return [handle = std::move(handle)](Request& request) -> Response {
    auto body = read_json_body<R>(request);
    // The error side is already a finished answer and is returned as it is; the handler is never
    // called for a body that did not decode.
    if (!body) return std::move(body.error());
    return handle(request, std::move(*body));
  };
}

// A route without an :attempt_id segment, or a request lacking it, gives an empty string rather
// than a failure; the handler receives that empty id.
std::string attempt_param(const Request& request) {
  return std::string(request.param("attempt_id").value_or(""));
}

std::string id_param(const Request& request) {
  return std::string(request.param("id").value_or(""));
}

}  // namespace

// Registration order only matters as far as the router's own matching does; all routes here
// capture services by reference, never by copy.
void register_routes(http::Router& router, service::Services& services) {
  router.post("/v1/write-attempts",
              with_body<WriteAttemptRequest>([&services](Request&, WriteAttemptRequest body) {
                // The body is moved on here, and the same is done for attempts, protected classes
                // and projects; the other body routes pass it as an lvalue.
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
  // A GET has no body to decode, so the handler is registered directly, without with_body.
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
  auto views = std::make_shared<control_plane::StateViews>(
      services, control_plane::StateViews::runtime_reader(services.runtime));
  // The views pointer is copied into this route and into the project list, so the one StateViews,
  // with its connection and row cache, stays alive as long as either handler does.
  router.get("/api/state", [views](Request& request) { return get_state(*views, request.query); });
  router.get("/api/projects", [views](Request&) { return list_projects(*views); });
  // Listing reads through the shared views, while creating writes through services, so the two
  // project routes take different paths to the data.
  router.post("/api/projects", with_body<CreateProject>([&services](Request&, CreateProject body) {
                return create_project(services, std::move(body));
              }));
  router.post("/api/projects/:id/agents",
              with_body<AttachProjectAgent>([&services](Request& request, AttachProjectAgent body) {
                return attach_project_agent(services, id_param(request), body);
              }));
  // Observe and sync are body-less POSTs: the project id from the path is all they take, and no
  // body is read for them.
  router.post("/api/projects/:id/observe", [&services](Request& request) {
    return observe_project(services, id_param(request));
  });
  router.post("/api/projects/:id/sync",
              [&services](Request& request) { return sync_project(services, id_param(request)); });
  // Built from the configuration alone: answered on the I/O thread.
  router.add_inline("GET", "/api/setup/mcp", [&services](Request&) { return mcp_setup(services); });
  router.add_inline("GET", "/api/environment",
                    [&services](Request&) { return get_environment(services); });

  // GitHub: readiness, the App, the account connection, repositories and webhooks.
  router.get("/api/projects/:id/readiness", [&services](Request& request) {
    return get_project_readiness(services, id_param(request));
  });
  router.post(
      "/api/projects/:id/verify",
      with_body<VerifyProjectRequest>([&services](Request& request, VerifyProjectRequest body) {
        return verify_project(services, id_param(request), body);
      }));
  router.get("/api/github/app", [&services](Request&) { return get_github_app(services); });
  router.post("/api/github/connect",
              with_body<ConnectGithub>([&services](Request&, ConnectGithub body) {
                return connect_github(services, body);
              }));
  router.get("/api/connect/github", [&services](Request&) { return github_oauth_start(services); });
  router.get("/api/connect/github/callback", [&services](Request& request) {
    return github_oauth_callback(services, request.query);
  });
  router.get("/api/github/repos",
             [&services](Request&) { return api::list_github_repos(services); });
  router.post("/api/github/discover",
              with_body<DiscoverGithubProjects>([&services](Request&, DiscoverGithubProjects body) {
                return discover_github(services, body);
              }));
  router.post("/api/github/webhook",
              [&services](Request& request) { return github_webhook(services, request); });
  // Open to the internet without credentials: what its head already refuses is refused before
  // any byte of its body is read.
  router.set_head_check("POST", "/api/github/webhook", [&services](const Request& request) {
    return github_webhook_head(services, request);
  });

  // The review URL handed out with a held attempt.
  router.get("/reviews/:attempt_id", [&services](Request& request) {
    // Serves the page behind the review URL, keyed by the attempt id from the path.
    return review_page(services, attempt_param(request));
  });
}

}  // namespace quor::api
