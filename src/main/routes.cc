/*
 * Serves the gateway's fixed routes and assembles its router. The health probe and three static
 * pages are registered inline, then the caller's API routes, and a Basic authentication gate is
 * set over the router.
 */
#include "main/routes.h"

#include "pages/pages.h"

namespace quor::main {

http::Response healthz(http::Request&) {
  return http::json_response(200,
                             canonical::Json{{"service", "quor-action-gateway"}, {"status", "ok"}});
}

namespace {

// Copies the page's headers and body into a fresh 200 response. All three page routes go through
// here, so each carries exactly the header set that page_headers gives for its page.
http::Response page_response(const pages::Page& page) {
  http::Response response;
  response.status = 200;
  for (const pages::Header& header : pages::page_headers(page)) {
    response.headers.add(std::string(header.name), std::string(header.value));
  }
  response.body = std::string(page.body);
  return response;
}

}  // namespace

http::Response dashboard_page(http::Request&) { return page_response(pages::dashboard_page()); }
http::Response demo_stage_page(http::Request&) { return page_response(pages::demo_stage_page()); }
http::Response demo_console_page(http::Request&) {
  return page_response(pages::demo_console_page());
}

http::Router build_router(const http::BasicAuthConfig& auth, const RouteRegistrar& add_api_routes) {
  http::Router router;
  router.add_inline("GET", "/healthz", healthz);
  router.add_inline("GET", "/", dashboard_page);
  router.add_inline("GET", "/demo/stage", demo_stage_page);
  router.add_inline("GET", "/demo/console", demo_console_page);
  // An empty std::function is skipped, leaving a router with only the four routes above.
  if (add_api_routes) add_api_routes(router);
  router.set_gate(http::basic_auth(auth));
  return router;
}

}  // namespace quor::main
