#include "main/routes.h"

namespace quor::main {

http::Response healthz(http::Request&) {
  return http::json_response(200,
                             canonical::Json{{"service", "quor-action-gateway"}, {"status", "ok"}});
}

http::Router build_router(const http::BasicAuthConfig& auth, const RouteRegistrar& add_api_routes) {
  http::Router router;
  router.add_inline("GET", "/healthz", healthz);
  if (add_api_routes) add_api_routes(router);
  router.set_gate(http::basic_auth(auth));
  return router;
}

}  // namespace quor::main
