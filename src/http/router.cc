/*
 * Keeps an ordered table of routes and turns each request into a decision taken from its head,
 * then into a response. add() and add_inline() parse a pattern into literal and parameter segments
 * and reject duplicates, and set_head_check() attaches a check to a route already added.
 * dispatch() runs the gate, then either leaves everything to run() when a middleware is set or
 * calls match(). match() uses find() to pick the route by method on the split path, and either
 * fills request.params or yields a 404, 405 or 400 answer. run() returns that answer, calls the
 * route's handler, or runs match() inside the middleware; handle() chains the three steps.
 */
#include "http/router.h"

#include <stdexcept>

#include "util/utf8.h"

namespace quor::http {
namespace {

// The segments of a path that begins with "/": "/a/b/" gives "a", "b", "". Empty when the
// path does not begin with "/" (such a path matches no route).
std::vector<std::string_view> split_path(std::string_view path) {
  // A path not starting with "/" yields no segments at all, which no route can match, since every
  // accepted pattern splits into at least one segment.
  std::vector<std::string_view> segments;
  if (path.empty() || path.front() != '/') return segments;
  path.remove_prefix(1);
  while (true) {
    const size_t slash = path.find('/');
    // substr with npos takes the rest, so the final segment, possibly empty, is pushed before the
    // loop ends.
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Keeps the first occurrence of each method in the order seen, so the Allow list follows the order
// the routes were added.
void append_allowed(std::vector<std::string_view>& allowed, std::string_view method) {
  for (const std::string_view seen : allowed) {
    if (seen == method) return;
  }
  allowed.push_back(method);
}

}  // namespace

void Router::add(std::string method, std::string_view pattern, Handler handler) {
  add_route(std::move(method), pattern, std::move(handler), /*inline_handler=*/false);
}

void Router::add_inline(std::string method, std::string_view pattern, Handler handler) {
  add_route(std::move(method), pattern, std::move(handler), /*inline_handler=*/true);
}

void Router::add_route(std::string method, std::string_view pattern, Handler handler,
                       bool inline_handler) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must begin with '/': " + std::string(pattern));
  }
  Route route{std::move(method), std::string(pattern), {}, std::move(handler), inline_handler, {}};
  for (const std::string_view part : split_path(pattern)) {
    if (!part.empty() && part.front() == ':') {
      // ":" alone has no name and is refused; ":id" stores "id" as a parameter, any other text is
      // stored literally, and an empty segment from "//" or a trailing slash becomes an empty
      // literal.
      if (part.size() == 1) throw std::logic_error("unnamed route parameter: " + route.pattern);
      route.segments.push_back({std::string(part.substr(1)), true});
    } else {
      route.segments.push_back({std::string(part), false});
    }
  }
  // Duplicates are judged by the exact pattern text, so "/a/:x" and "/a/:y" are both accepted;
  // they match the same paths, and find() takes the one added first.
  for (const Route& existing : routes_) {
    if (existing.method == route.method && existing.pattern == route.pattern) {
      throw std::logic_error("route added twice: " + route.method + " " + route.pattern);
    }
  }
  routes_.push_back(std::move(route));
}

void Router::set_head_check(std::string_view method, std::string_view pattern, HeadCheck check) {
  for (Route& route : routes_) {
    if (route.method == method && route.pattern == pattern) {
      route.head_check = std::move(check);
      return;
    }
  }
  throw std::logic_error("head check for a route not added: " + std::string(method) + " " +
                         std::string(pattern));
}

bool Router::matches(const Route& route, const std::vector<std::string_view>& segments) {
  // Segment counts must agree, so a trailing slash matters: "/a/" splits to "a" and "" and does
  // not match the pattern "/a".
  if (route.segments.size() != segments.size()) return false;
  for (size_t i = 0; i < segments.size(); ++i) {
    const Segment& want = route.segments[i];
    // A parameter needs a non-empty segment; a literal must equal the raw, still encoded segment
    // byte for byte.
    if (want.is_param ? segments[i].empty() : want.text != segments[i]) return false;
  }
  return true;
}

Router::Dispatch Router::dispatch(Request& request) const {
  if (gate_) {
    // A gate refusal skips matching entirely and is marked to run on the I/O thread.
    if (std::optional<Response> refusal = gate_(request)) {
      return Dispatch{std::move(refusal), /*runs_inline=*/true, nullptr};
    }
  }
  // A middleware decides only once the body is in, on a worker.
  if (middleware_) return Dispatch{};
  return match(request);
}

Response Router::run(const Dispatch& dispatch, Request& request) const {
  // An answer decided from the head is returned as it stands; a matched route runs its handler on
  // the request whose params match() filled.
  if (dispatch.answer) return *dispatch.answer;
  if (dispatch.route != nullptr) return dispatch.route->handler(request);
  // With a middleware, dispatch() returned no route, so matching, including its 404, 405 and 400
  // answers, happens inside next, after the middleware has seen the request.
  const Handler next = [this](Request& inner) {
    Dispatch matched = match(inner);
    if (matched.answer) return std::move(*matched.answer);
    return matched.route->handler(inner);
  };
  return middleware_ ? middleware_(request, next) : next(request);
}

std::optional<Response> Router::check_head(const Dispatch& dispatch, const Request& request) const {
  // A head check runs only for a matched route, so while a middleware is set, and dispatch()
  // returns no route, head checks are never consulted.
  if (dispatch.answer || dispatch.route == nullptr || !dispatch.route->head_check) {
    return std::nullopt;
  }
  return dispatch.route->head_check(request);
}

Response Router::handle(Request& request) const {
  const Dispatch matched = dispatch(request);
  if (std::optional<Response> refusal = check_head(matched, request)) return std::move(*refusal);
  return run(matched, request);
}

const Router::Route* Router::find(const Request& request,
                                  const std::vector<std::string_view>& segments,
                                  std::vector<std::string_view>* allowed) const {
  const Route* found = nullptr;
  const Route* get_route = nullptr;
  // Routes are scanned in the order added and the first with the request's method wins; methods of
  // the matching routes seen before it go to allowed, which match() uses only when nothing is
  // found.
  for (const Route& route : routes_) {
    if (!matches(route, segments)) continue;
    if (route.method == request.method) {
      found = &route;
      break;
    }
    if (route.method == "GET" && get_route == nullptr) get_route = &route;
    if (allowed != nullptr) {
      append_allowed(*allowed, route.method);
      if (route.method == "GET") append_allowed(*allowed, "HEAD");
    }
  }
  // HEAD uses the first GET route on the path, but only when no route was added for HEAD itself.
  if (found == nullptr && request.method == "HEAD") found = get_route;
  return found;
}

Router::Dispatch Router::match(Request& request) const {
  const std::vector<std::string_view> segments = split_path(request.path);
  std::vector<std::string_view> allowed;
  const Route* found = find(request, segments, &allowed);
  if (found == nullptr) {
    // No route at all on the path gives 404; routes on it with other methods give 405.
    if (allowed.empty()) return Dispatch{empty_response(404), /*runs_inline=*/true, nullptr};
    std::string allow;
    // For example, GET and POST routes on the path and a DELETE request give "allow: GET, HEAD,
    // POST".
    for (const std::string_view method : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += method;
    }
    Response refusal = empty_response(405);
    refusal.headers.set("allow", std::move(allow));
    return Dispatch{std::move(refusal), /*runs_inline=*/true, nullptr};
  }

  // Clearing first drops any params left from an earlier match of the same request.
  request.params.clear();
  for (size_t i = 0; i < segments.size(); ++i) {
    // The indexes line up because matches() required equal segment counts.
    const Segment& segment = found->segments[i];
    if (!segment.is_param) continue;
    std::string value = percent_decode(segments[i], false);
    // A parameter must be valid UTF-8 once decoded, or the whole request gets 400 naming that
    // parameter.
    if (!util::is_valid_utf8(value)) {
      return Dispatch{text_response(400, "Invalid URL: path parameter `" + segment.text +
                                             "` is not valid UTF-8 after percent-decoding"),
                      /*runs_inline=*/true, nullptr};
    }
    request.params.insert_or_assign(segment.text, std::move(value));
  }
  return Dispatch{std::nullopt, found->inline_handler, found};
}

}  // namespace quor::http
