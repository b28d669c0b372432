#include "main/routes.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace quor::main {
namespace {

TEST(RoutesTest, HealthzAnswersOpenlyWhileEverythingElseIsGuarded) {
  using http::Request;
  using http::Response;
  using http::Router;
  bool api_called = false;
  const http::BasicAuthConfig auth{http::BasicAuthConfig::State::kOn, "ops", "pw", ""};
  const Router router = build_router(auth, [&api_called](Router& routes) {
    routes.get("/api/state", [&api_called](Request&) {
      api_called = true;
      return http::text_response(200, "state");
    });
  });

  for (const char* target : {"/healthz", "/healthz?x=1&x=2"}) {
    for (const char* method : {"GET", "HEAD"}) {
      Request request = Request::from_target(method, target);
      const Response response = router.handle(request);
      EXPECT_EQ(response.status, 200) << method << " " << target;
      EXPECT_EQ(response.headers.get("content-type"), "application/json");
      EXPECT_EQ(response.body, R"({"service":"quor-action-gateway","status":"ok"})");
    }
  }

  Request post = Request::from_target("POST", "/healthz");
  EXPECT_EQ(router.handle(post).status, 405);

  Request stranger = Request::from_target("GET", "/api/state");
  EXPECT_EQ(router.handle(stranger).status, 401);
  EXPECT_FALSE(api_called);
  Request operator_request = Request::from_target("GET", "/api/state");
  operator_request.headers.add("Authorization", "Basic " + util::base64_encode("ops:pw"));
  EXPECT_EQ(router.handle(operator_request).body, "state");
  EXPECT_TRUE(api_called);
}

}  // namespace
}  // namespace quor::main
