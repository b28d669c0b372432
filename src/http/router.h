#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"

namespace quor::http {

using Handler = std::function<Response(Request&)>;

// A check of the request's head before routing (Basic authentication): a refusal, or nothing
// to let the request pass. It sees the method, target and headers; the body is not read yet.
using Gate = std::function<std::optional<Response>(const Request&)>;

// A route's own check of the request's head, run once the route is matched and before any of
// its body is read: a refusal, or nothing to let the request go on. It runs on the server's I/O
// thread, so it must not block (no lock, no store, no outside call).
using HeadCheck = std::function<std::optional<Response>(const Request&)>;

// A layer around the whole routing once the body is in: it answers itself or calls `next`
// (the routing below it). Test doubles use it to see or serve every request.
using Middleware = std::function<Response(Request&, const Handler& next)>;

// The route table. A pattern is a path whose segments are either literal or ":name"; a
// parameter matches one non-empty segment. Matching is on the raw, still percent-encoded path,
// so an encoded "/" (%2F) stays inside one segment; parameters are decoded after the match.
//
// Answers besides the routes' own: HEAD on a path with a GET route runs that route (the server
// sends its status and headers without the body); a path with no route gets 404, a known path
// with another method 405 with an Allow header; a parameter that does not decode to UTF-8
// gets 400. The gate, when set, runs before all of them, so nothing leaks to a request it
// refuses. All of these are decided from the head (dispatch()), so the server answers them
// without reading a body.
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

  // Gives the route of `method` and `pattern`, added before, a head check. Throws
  // std::logic_error when there is no such route.
  void set_head_check(std::string_view method, std::string_view pattern, HeadCheck check);

  void set_gate(Gate gate) { gate_ = std::move(gate); }
  void set_middleware(Middleware middleware) { middleware_ = std::move(middleware); }

 private:
  struct Route;

 public:
  // What the head of a request decides, before any body is read.
  struct Dispatch {
    // The answer when the head alone decides it (the gate's refusal, 404, 405, a bad
    // parameter); sent without reading the body.
    std::optional<Response> answer;
    // Whether the server may run it on its I/O thread: an answer decided here, or an inline
    // route.
    bool runs_inline = false;
    const Route* route = nullptr;  // the route to run, when there is no answer
  };

  // Runs the gate and matches the route; fills request.params for the matched route.
  Dispatch dispatch(Request& request) const;
  // The refusal of the matched route's head check, if it has one and refuses. The server asks
  // after its own checks of the declared body (413), so that a body over the limit keeps that
  // answer.
  std::optional<Response> check_head(const Dispatch& dispatch, const Request& request) const;
  // The answer of a dispatch without an answer of its own, once the body is in.
  Response run(const Dispatch& dispatch, Request& request) const;

  // dispatch(), check_head() and run() together.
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
    HeadCheck head_check;
  };

  void add_route(std::string method, std::string_view pattern, Handler handler,
                 bool inline_handler);
  // The route for the request's method (HEAD falls back to GET); the methods of the path's
  // other routes are added to `allowed` when given.
  const Route* find(const Request& request, const std::vector<std::string_view>& segments,
                    std::vector<std::string_view>* allowed) const;

  // Matches the route and decodes its parameters: the route, or the fallback answer.
  Dispatch match(Request& request) const;
  static bool matches(const Route& route, const std::vector<std::string_view>& segments);

  std::vector<Route> routes_;
  Gate gate_;
  Middleware middleware_;
};

}  // namespace quor::http
