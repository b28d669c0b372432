/*
 * Two read-only views built from services.config. mcp_setup goes through json_response.
 * get_environment sets the body from the view's own to_json text, so the view's key order is kept.
 */
#include "api/views.h"

#include "service/views.h"

namespace quor::api {

http::Response mcp_setup(const service::Services& services) {
  return http::json_response(200, service::mcp_setup(services.config));
}

http::Response get_environment(const service::Services& services) {
  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", std::string(http::kJsonContentType));
  response.body = service::environment_view(services.config).to_json();
  return response;
}

}  // namespace quor::api
