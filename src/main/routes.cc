#include "main/routes.h"

#include "main/basic_auth.h"

namespace quor::gateway {

Response healthz(Request&) {
  return json_response(200, records::Json{{"service", "quor-action-gateway"}, {"status", "ok"}});
}

Router build_router(const RouteRegistrar& add_api_routes) {
  Router router;
  router.get("/healthz", healthz);
  if (add_api_routes) add_api_routes(router);
  router.set_middleware(basic_auth);
  return router;
}

}  // namespace quor::gateway
