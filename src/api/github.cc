/*
 * Adapts the GitHub use cases to HTTP. Each route hands its parsed input to one service call and
 * maps success to 200 JSON or a 302 redirect. Failure goes to error_answer's 400, with 401
 * reserved for a refused OAuth state and for webhook refusals. The webhook is split in two:
 * github_webhook_head can refuse from headers alone before the body is read, and github_webhook
 * passes the signature, event and delivery headers with the raw body to the service.
 */
#include "api/github.h"

#include <array>
#include <utility>

#include "api/answers.h"
#include "service/discovery.h"
#include "service/github_app_view.h"
#include "service/github_webhook.h"
#include "service/readiness.h"

namespace quor::api {
namespace {

using canonical::Json;

http::Response redirect(std::string location) {
  http::Response response = http::empty_response(302);
  response.headers.set("Location", std::move(location));
  return response;
}

// Shared by the readiness and verify routes so both report success and failure the same way.
http::Response readiness_answer(const service::ServiceResult<Json>& report) {
  if (!report) return error_answer(report.error());
  return http::json_response(200, *report);
}

}  // namespace

http::Response get_project_readiness(service::Services& services, std::string_view project_id) {
  return readiness_answer(service::project_readiness(services, project_id, {}));
}

http::Response verify_project(service::Services& services, std::string_view project_id,
                              const VerifyProjectRequest& request) {
  // Verification differs from the plain readiness read only by these two fields;
  // get_project_readiness passes a default-constructed request.
  service::ReadinessRequest asked;
  asked.verify = true;
  asked.enforcement_canary = request.enforcement_canary;
  return readiness_answer(service::project_readiness(services, project_id, asked));
}

http::Response get_github_app(service::Services& services) {
  // Built by hand rather than through json_response, so write_record keeps the view's declared key
  // order.
  http::Response response;
  response.status = 200;
  response.headers.set("content-type", std::string(http::kJsonContentType));
  records::write_record(response.body, service::github_app_view(services.config));
  return response;
}

http::Response connect_github(service::Services& services, const ConnectGithub& request) {
  auto login = service::connect_github_token(services, request.token);
  if (!login) return error_answer(login.error());
  Json answer = Json::object();
  answer["connected"] = true;
  answer["login"] = std::move(*login);
  return http::json_response(200, answer);
}

http::Response github_oauth_start(service::Services& services, const service::Clock& now) {
  auto url = service::start_github_oauth(services, now);
  if (!url) return error_answer(url.error());
  return redirect(std::move(*url));
}

http::Response github_oauth_callback(service::Services& services, std::string_view query,
                                     const service::Clock& now) {
  static constexpr std::array<http::QueryField, 2> kFields{
      {{"code", /*required=*/true}, {"state", /*required=*/true}}};
  // A missing or repeated code or state yields a ready-made refusal response, returned as is; on
  // success both optionals are filled, since both fields are required.
  auto values = http::read_query_record(query, kFields);
  if (!values) return std::move(values.error());
  auto connected = service::finish_github_oauth(services, *(*values)[0], *(*values)[1], now);
  if (!connected) {
    // Only a refused state is 401; every other failure goes through error_answer.
    if (connected.error().state_refused) {
      return http::error_response(401, connected.error().error.message);
    }
    return error_answer(connected.error().error);
  }
  return redirect(std::string(service::kOauthConnectedLocation));
}

http::Response list_github_repos(service::Services& services) {
  auto listing = service::list_github_repos(services);
  if (!listing) return error_answer(listing.error());
  return http::json_response(200, *listing);
}

http::Response discover_github(service::Services& services, const DiscoverGithubProjects& request) {
  auto imported = service::discover_github_projects(services, request.repo);
  if (!imported) return error_answer(imported.error());
  return http::json_response(200, *imported);
}

http::Response github_webhook(service::Services& services, const http::Request& request) {
  // Header values are passed as read, possibly absent, so the service decides how to refuse a
  // missing one.
  const service::WebhookDelivery delivery{
      request.headers.get("x-hub-signature-256"),
      request.headers.get("x-github-event"),
      request.headers.get("x-github-delivery"),
      request.body,
  };
  auto accepted = service::receive_github_webhook(services, delivery);
  if (!accepted) return http::error_response(401, accepted.error().message);
  return http::json_response(200, *accepted);
}

std::optional<http::Response> github_webhook_head(const service::Services& services,
                                                  const http::Request& request) {
  auto refused = service::refuse_webhook_head(services, request.headers.get("x-hub-signature-256"));
  // No refusal means the route may go on to read the body.
  if (!refused) return std::nullopt;
  return http::error_response(401, refused->message);
}

}  // namespace quor::api
