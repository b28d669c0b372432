#pragma once

#include <optional>
#include <string_view>

#include "api/request_records.h"
#include "http/http.h"
#include "service/github_connection.h"
#include "service/services.h"

// The GitHub routes of the operator API: Protect readiness, the App view, connecting an
// account (token or OAuth), repository listing and discovery, and webhook intake. Thin: each
// reads its input, calls the use case and writes the answer; failures are {"error": text}.
namespace quor::api {

// GET /api/projects/:id/readiness: the readiness report without publishing anything, 200, or
// 400. POST /api/projects/:id/verify: the same after the verification check run and, when
// asked, the enforcement canary.
http::Response get_project_readiness(service::Services& services, std::string_view project_id);
http::Response verify_project(service::Services& services, std::string_view project_id,
                              const VerifyProjectRequest& request);

// GET /api/github/app: always 200, the view's keys in their declared order.
http::Response get_github_app(service::Services& services);

// POST /api/github/connect: 200 {"connected": true, "login"}, or 400.
http::Response connect_github(service::Services& services, const ConnectGithub& request);

// GET /api/connect/github: 302 to GitHub's authorize page, empty body; or 400.
http::Response github_oauth_start(
    service::Services& services,
    const service::Clock& now = service::Clock(records::Timestamp::now));

// GET /api/connect/github/callback?code=...&state=...: 302 to "/?github=connected", empty
// body. A query without exactly one code and one state is refused 400 before anything else;
// a state that is not the pending one 401; other failures 400.
http::Response github_oauth_callback(
    service::Services& services, std::string_view query,
    const service::Clock& now = service::Clock(records::Timestamp::now));

// GET /api/github/repos and POST /api/github/discover: 200 or 400.
http::Response list_github_repos(service::Services& services);
http::Response discover_github(service::Services& services, const DiscoverGithubProjects& request);

// POST /api/github/webhook: 200 for a signed delivery, else 401 with the refusal's text.
http::Response github_webhook(service::Services& services, const http::Request& request);
// The route's head check: the 401 of a delivery that its head alone refuses (no secret
// configured, a missing or malformed signature header), so that its body is never read.
std::optional<http::Response> github_webhook_head(const service::Services& services,
                                                  const http::Request& request);

}  // namespace quor::api
