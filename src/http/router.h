#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace quor::http {

using Handler = std::function<Response(Request&)>;

// A layer around the whole router: it answers itself or calls `next` (the routing below it).
using Middleware = std::function<Response(Request&, const Handler& next)>;

// The route table. A pattern is a path whose segments are either literal or ":name"; a
// parameter matches one non-empty segment. Matching is on the raw, still percent-encoded path,
// so an encoded "/" (%2F) stays inside one segment; parameters are decoded after the match.
//
// Answers besides the routes' own: HEAD on a path with a GET route runs that route (the server
// sends its status and headers without the body); a path with no route gets 404, a known path
// with another method 405 with an Allow header; a parameter that does not decode to UTF-8
// gets 400. The middleware, when set, runs before all of them, so nothing leaks to a request
// it refuses.
//
// Built once at start-up, then shared read-only by the worker threads.
class Router {
 public:
  // Adds a route. Throws std::logic_error for a pattern that does not begin with "/", an
  // empty parameter name, or a method and pattern already added: these are programming errors.
  void add(std::string method, std::string_view pattern, Handler handler);
  void get(std::string_view pattern, Handler handler) { add("GET", pattern, std::move(handler)); }
  void post(std::string_view pattern, Handler handler) { add("POST", pattern, std::move(handler)); }
  // A route whose handler never blocks (no lock, no store, no outside call): the server runs it
  // on its I/O thread, so it answers even while every worker is busy.
  void add_inline(std::string method, std::string_view pattern, Handler handler);

  // Whether the server may answer `request` on its I/O thread: it names an inline route. (A
  // request without a route goes to the workers: the middleware may do real work for it.)
  bool runs_inline(const Request& request) const;

  void set_middleware(Middleware middleware) { middleware_ = std::move(middleware); }

  // The answer to `request`. Fills request.params for the matched route.
  Response handle(Request& request) const;

 private:
  struct Segment {
    std::string text;  // literal text, or the parameter's name
    bool is_param = false;
  };
  struct Route {
    std::string method;
    std::string pattern;
    std::vector<Segment> segments;
    Handler handler;
    bool inline_handler = false;
  };

  void add_route(std::string method, std::string_view pattern, Handler handler,
                 bool inline_handler);
  // The route for the request's method (HEAD falls back to GET); the methods of the path's
  // other routes are added to `allowed` when given.
  const Route* find(const Request& request, const std::vector<std::string_view>& segments,
                    std::vector<std::string_view>* allowed) const;

  Response route(Request& request) const;
  static bool matches(const Route& route, const std::vector<std::string_view>& segments);

  std::vector<Route> routes_;
  Middleware middleware_;
};

}  // namespace quor::http
