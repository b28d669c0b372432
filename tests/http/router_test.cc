/*
 * Tests the HTTP router through its route table, where a path segment written as ":name" captures
 * a percent-decoded parameter into the request. Requests go either through handle() or through the
 * split form: dispatch() decides from the head, check_head() applies a route's own head check, and
 * run() calls the handler. The cases cover exact matching, 404 versus 405 with an Allow list, and
 * HEAD served by GET routes. They also cover the order of gate, middleware, head check and
 * fallbacks, and which answers stay on the I/O thread. Handlers built by named() echo their name
 * and parameters, so a body shows which route ran and what it captured.
 */
#include "http/router.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/basic_auth.h"
#include "util/base64.h"

namespace quor::http {
namespace {

// Each handler answers its own name and the parameters it received.
Handler named(std::string name) {
  // The name is captured by value, so the handler does not depend on the caller's string; each
  // parameter appends " key=value", giving bodies such as "approve attempt_id=a/b".
  return [name](Request& request) {
    std::string body = name;
    for (const auto& [key, value] : request.params) body += " " + key + "=" + value;
    Response response = text_response(200, body);
    // The x-route header identifies the route apart from the body; the HEAD test checks this
    // header, not the body.
    response.headers.set("x-route", name);
    return response;
  };
}

// /api/mode has both GET and POST, which gives the two-method Allow list; the webhook is POST
// only, so HEAD there must answer 405.
Router sample_router() {
  Router router;
  router.get("/", named("dashboard"));
  router.get("/healthz", named("healthz"));
  router.get("/api/mode", named("get_mode"));
  router.post("/api/mode", named("set_mode"));
  router.post("/api/reviews/:attempt_id/approve", named("approve"));
  router.get("/api/reviews/:attempt_id/payload", named("payload"));
  router.post("/api/projects/:id/sync", named("sync"));
  router.post("/api/github/webhook", named("webhook"));
  return router;
}

// allow holds the expected Allow header, empty when the response has none.
struct RouteCase {
  std::string method;
  std::string target;
  int status;
  std::string body;
  std::string allow;  // for 405
};

TEST(RouterTest, MatchesAndDecodes) {
  // "%FF" decodes to a byte that is not valid UTF-8, so the route matches but answers 400; "+"
  // stays literal in a path; lowercase "get" is not GET and gets 405; an encoded slash with a
  // trailing real slash adds a segment and gets 404.
  const RouteCase kCases[] = {
      {"GET", "/", 200, "dashboard", ""},
      {"GET", "/healthz?probe=1", 200, "healthz", ""},
      {"POST", "/api/mode", 200, "set_mode", ""},
      {"GET", "/api/mode", 200, "get_mode", ""},
      {"POST", "/api/reviews/attempt-1/approve", 200, "approve attempt_id=attempt-1", ""},
      // Matched on the raw path: an encoded slash stays in the parameter.
      {"POST", "/api/reviews/a%2Fb/approve", 200, "approve attempt_id=a/b", ""},
      {"POST", "/api/reviews/a%20b+c/approve", 200, "approve attempt_id=a b+c", ""},
      {"GET", "/api/reviews/%C3%A9/payload", 200, "payload attempt_id=\u00e9", ""},
      {"POST", "/api/projects/p%3F1/sync?x=1", 200, "sync id=p?1", ""},
      {"POST", "/api/reviews/%FF/approve", 400,
       "Invalid URL: path parameter `attempt_id` is not valid UTF-8 after percent-decoding", ""},
      // Unknown paths: exact match only.
      {"GET", "/healthz/", 404, "", ""},
      {"GET", "/HEALTHZ", 404, "", ""},
      {"GET", "//", 404, "", ""},
      {"GET", "", 404, "", ""},
      {"GET", "*", 404, "", ""},
      {"POST", "/api/reviews//approve", 404, "", ""},
      {"POST", "/api/reviews/a/b/approve", 404, "", ""},
      {"POST", "/api/reviews/a%2Fb/approve/", 404, "", ""},
      // Known path, other method.
      {"POST", "/healthz", 405, "", "GET, HEAD"},
      {"DELETE", "/api/mode", 405, "", "GET, HEAD, POST"},
      {"get", "/healthz", 405, "", "GET, HEAD"},
      {"GET", "/api/projects/p/sync", 405, "", "POST"},
      {"HEAD", "/api/github/webhook", 405, "", "POST"},
  };
  const Router router = sample_router();
  for (const RouteCase& c : kCases) {
    Request request = Request::from_target(c.method, c.target);
    const Response response = router.handle(request);
    const std::string label = c.method + " " + c.target;
    EXPECT_EQ(response.status, c.status) << label;
    EXPECT_EQ(response.body, c.body) << label;
    // A missing Allow header compares as empty through value_or.
    EXPECT_EQ(response.headers.get("allow").value_or(""), c.allow) << label;
  }
}

TEST(RouterTest, HeadRunsTheGetRoute) {
  const Router router = sample_router();
  // HEAD with no HEAD route runs the GET handler, and because handle() takes the request by
  // reference, the decoded parameter "x/y" is readable afterwards.
  Request request = Request::from_target("HEAD", "/api/reviews/x%2Fy/payload");
  const Response response = router.handle(request);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers.get("x-route"), "payload");
  EXPECT_EQ(request.params.at("attempt_id"), "x/y");
}

// Registering the same method and path twice, a path without a leading '/', or a ':' with no name
// throws; the POST at the end must not throw, since another method makes another route.
TEST(RouterTest, RefusesBadTables) {
  Router router;
  router.get("/a/:id", named("a"));
  EXPECT_THROW(router.get("/a/:id", named("again")), std::logic_error);
  EXPECT_THROW(router.get("a", named("relative")), std::logic_error);
  EXPECT_THROW(router.get("/b/:", named("unnamed")), std::logic_error);
  router.post("/a/:id", named("post is another route"));
}

// The middleware sees every request before routing, including those that end in 404 or 405.
TEST(RouterTest, MiddlewareRunsBeforeTheFallbacks) {
  Router router = sample_router();
  int calls = 0;
  // next continues into routing, so returning early skips both the handler and the 404/405
  // fallbacks.
  router.set_middleware([&calls](Request& request, const Handler& next) {
    ++calls;
    if (request.headers.contains("x-deny")) return text_response(401, "no");
    return next(request);
  });
  // PUT on these targets would give 404, 405 and 405 in turn; each answers 401, so the middleware
  // runs before every fallback. "X-Deny" is found by a check for "x-deny", so header lookup
  // ignores case.
  for (const char* target : {"/nowhere", "/healthz", "/api/reviews/a/approve"}) {
    Request denied = Request::from_target("PUT", target);
    denied.headers.add("X-Deny", "1");
    EXPECT_EQ(router.handle(denied).status, 401) << target;
  }
  Request allowed = Request::from_target("PUT", "/healthz");
  EXPECT_EQ(router.handle(allowed).status, 405);
  // Three denied requests plus the allowed one make 4 calls.
  EXPECT_EQ(calls, 4);
}

// The fallbacks of the real layer: with credentials configured, a stranger learns nothing
// about which paths exist.
TEST(RouterTest, NotFoundAndWrongMethodComeAfterBasicAuth) {
  Router router = sample_router();
  router.set_gate(basic_auth(BasicAuthConfig{BasicAuthConfig::State::kOn, "ops", "pw", ""}));
  // The Basic scheme carries base64 of "user:password".
  const std::string good = "Basic " + util::base64_encode("ops:pw");

  struct Case {
    std::string method;
    std::string target;
    bool credentials;
    int status;
  };
  // /healthz is exempt and answers 405 without credentials, but "/healthz/" is a different,
  // unknown path and is gated first: 401 without credentials, 404 with them.
  const Case kCases[] = {
      {"GET", "/nowhere", false, 401},  {"GET", "/nowhere", true, 404},
      {"POST", "/healthz", false, 405},  // exempt path: no credentials needed
      {"DELETE", "/", false, 401},      {"DELETE", "/", true, 405},
      {"HEAD", "/", false, 401},        {"HEAD", "/", true, 200},
      {"GET", "/healthz/", false, 401}, {"GET", "/healthz/", true, 404},
  };
  for (const Case& c : kCases) {
    Request request = Request::from_target(c.method, c.target);
    if (c.credentials) request.headers.add("Authorization", good);
    EXPECT_EQ(router.handle(request).status, c.status)
        << c.method << " " << c.target << (c.credentials ? " with" : " without") << " credentials";
  }

  // A default-constructed config lets the unknown path through without credentials, to the 404
  // fallback.
  router.set_gate(basic_auth(BasicAuthConfig{}));
  Request open = Request::from_target("GET", "/nowhere");
  EXPECT_EQ(router.handle(open).status, 404);
}

// The server reads a body only after dispatch() has let the request through: every answer that
// needs no handler is decided there, and no handler runs before run().
TEST(RouterTest, DispatchDecidesFromTheHeadAlone) {
  int handled = 0;
  Router router;
  router.post("/work", [&handled](Request&) {
    ++handled;
    return text_response(200, "worked");
  });
  // add_inline registers a route whose handler is run on the I/O thread.
  router.add_inline("GET", "/live", [&handled](Request&) {
    ++handled;
    return text_response(200, "live");
  });
  router.set_gate([](const Request& request) -> std::optional<Response> {
    if (request.headers.contains("x-deny")) return text_response(401, "no");
    return std::nullopt;
  });

  struct Case {
    std::string method;
    std::string target;
    bool deny;
    int answer;  // 0: no answer yet, a route to run
    bool runs_inline;
  };
  // A gate refusal, a 405 and a 404 are all answers decided in dispatch() and marked inline;
  // answer 0 means a route still has to run.
  const Case kCases[] = {
      {"POST", "/work", false, 0, false}, {"POST", "/work", true, 401, true},
      {"GET", "/work", false, 405, true}, {"POST", "/nowhere", false, 404, true},
      {"GET", "/live", false, 0, true},   {"HEAD", "/live", false, 0, true},
      {"GET", "/live", true, 401, true},
  };
  for (const Case& c : kCases) {
    Request request = Request::from_target(c.method, c.target);
    if (c.deny) request.headers.add("X-Deny", "1");
    const Router::Dispatch dispatch = router.dispatch(request);
    const std::string label = c.method + " " + c.target + (c.deny ? " denied" : "");
    EXPECT_EQ(dispatch.answer ? dispatch.answer->status : 0, c.answer) << label;
    EXPECT_EQ(dispatch.runs_inline, c.runs_inline) << label;
  }
  // No handler ran during any dispatch() call, including for inline routes.
  EXPECT_EQ(handled, 0);

  Request request = Request::from_target("POST", "/work");
  const Router::Dispatch dispatch = router.dispatch(request);
  // The body is assigned between dispatch() and run(), in the order the server follows: the head
  // is decided before the body is read.
  request.body = "read after the head";
  EXPECT_EQ(router.run(dispatch, request).body, "worked");
  EXPECT_EQ(handled, 1);
}

// A route's head check refuses after the gate and the route's match, only for its own route,
// and without its handler running; a check for a route never added is a programming error.
TEST(RouterTest, HeadCheckRefusesItsRouteFromTheHead) {
  int handled = 0;
  Router router;
  router.post("/hook", [&handled](Request&) {
    ++handled;
    return text_response(200, "hooked");
  });
  router.post("/other", [&handled](Request&) {
    ++handled;
    return text_response(200, "other");
  });
  // The check applies only to POST /hook; returning nullopt lets the request reach the handler.
  router.set_head_check("POST", "/hook", [](const Request& request) -> std::optional<Response> {
    if (request.headers.contains("x-signed")) return std::nullopt;
    return text_response(401, "unsigned");
  });
  router.set_gate([](const Request& request) -> std::optional<Response> {
    if (request.headers.contains("x-deny")) return text_response(403, "denied");
    return std::nullopt;
  });
  // GET /hook was never added, so attaching a check to it throws.
  EXPECT_THROW(router.set_head_check("GET", "/hook", nullptr), std::logic_error);

  // The unsigned, denied case answers 403 rather than 401: the gate is consulted before the head
  // check.
  const struct {
    const char* target;
    bool signed_head;
    bool deny;
    int status;
  } kCases[] = {
      {"/hook", false, false, 401},
      {"/hook", true, false, 200},
      {"/hook", false, true, 403},
      {"/other", false, false, 200},
  };
  for (const auto& c : kCases) {
    Request request = Request::from_target("POST", c.target);
    if (c.signed_head) request.headers.add("X-Signed", "1");
    if (c.deny) request.headers.add("X-Deny", "1");
    EXPECT_EQ(router.handle(request).status, c.status) << c.target;
  }
  // Only the signed /hook request and /other reached their handlers.
  EXPECT_EQ(handled, 2);

  Request unsigned_request = Request::from_target("POST", "/hook");
  const Router::Dispatch dispatch = router.dispatch(unsigned_request);
  // dispatch() leaves a route's head check to check_head(), so an unsigned request still has no
  // answer here.
  EXPECT_FALSE(dispatch.answer.has_value());
  const std::optional<Response> refused = router.check_head(dispatch, unsigned_request);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->body, "unsigned");
}

}  // namespace
}  // namespace quor::http

namespace quor::http {
namespace {

// Only inline routes and answers decided from the head run on the I/O thread; an ordinary route,
// and anything at all when a middleware is set (it may do real work), goes to the workers.
TEST(RouterTest, OnlyInlineRoutesRunOnTheIoThread) {
  // A route added with get() runs on the workers, while add_inline() keeps its route on the I/O
  // thread.
  Router router;
  router.add_inline("GET", "/healthz", [](Request&) { return text_response(200, "ok"); });
  router.get("/api/state", [](Request&) { return text_response(200, "state"); });
  const struct {
    const char* method;
    const char* target;
    bool runs_inline;
  } kCases[] = {
      {"GET", "/healthz", true},    {"HEAD", "/healthz", true}, {"POST", "/healthz", true},
      {"GET", "/api/state", false}, {"GET", "/nowhere", true},
  };
  for (const auto& c : kCases) {
    Request request = Request::from_target(c.method, c.target);
    EXPECT_EQ(router.dispatch(request).runs_inline, c.runs_inline) << c.method << " " << c.target;
  }
  // With a middleware set, even a request for an unknown path is not inline.
  Router middleware_only;
  middleware_only.set_middleware([](Request&, const Handler&) { return text_response(200, ""); });
  Request anything = Request::from_target("GET", "/anything");
  EXPECT_FALSE(middleware_only.dispatch(anything).runs_inline);
}

}  // namespace
}  // namespace quor::http
