/*
 * Implements the GitHub request helpers on top of the shared perform_http. github_request builds
 * one HttpCall with the standard headers and the URL policy. The JSON wrappers then turn its
 * answer into either parsed JSON or an error text. json_unless_failed is the common tail of the
 * GET and send helpers, so both treat a transport failure and a status of 400 or above the same
 * way. github_delete and github_web_post_form check the status themselves, because they differ in
 * what they read or accept.
 */
#include "github/transport.h"

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace quor::github {
namespace {

std::expected<canonical::Json, std::string> json_unless_failed(
    std::expected<HttpAnswer, std::string> answer) {
  // A transport failure passes its text through unchanged; no status or body is looked at.
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Only 400 and above fail here, so any lower final status, a 3xx included, goes on to be parsed
  // as JSON.
  if (answer->status >= 400) return std::unexpected(status_error_text(*answer));
  return read_json_text(answer->body);
}

}  // namespace

util::UrlPolicy github_url_policy(const GithubConfig& github) {
  util::UrlPolicy policy;
  // Only http_on_loopback is set, from test_base; every other UrlPolicy field keeps its default.
  policy.http_on_loopback = github.test_base;
  return policy;
}

std::expected<canonical::Json, std::string> read_json_text(std::string_view body) {
  const std::string clean = util::sanitize_utf8(body);
  canonical::JsonReader reader(clean);
  auto value = reader.read_any();
  if (!value) return std::unexpected("Failed to read JSON: " + value.error().to_string());
  // The read succeeds only when finish also accepts the rest of the text after the one value
  // read_any returned.
  if (auto end = reader.finish(); !end) {
    return std::unexpected("Failed to read JSON: " + end.error().to_string());
  }
  return std::move(*value);
}

std::vector<HttpHeader> github_headers(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)},
          {"Accept", "application/vnd.github+json"},
          {"User-Agent", std::string(kUserAgent)}};
}

std::expected<HttpAnswer, std::string> github_request(const GithubConfig& github,
                                                      std::string_view method, std::string url,
                                                      std::string_view token,
                                                      const canonical::Json* body) {
  HttpCall call;
  call.method = std::string(method);
  call.url = std::move(url);
  call.headers = github_headers(token);
  call.policy = github_url_policy(github);
  if (body != nullptr) {
    // Content-Type is added only with a body, after the three standard headers, so bodiless GET
    // and DELETE requests send just those three.
    call.headers.push_back({"Content-Type", "application/json"});
    call.body = canonical::to_compact_json(*body);
  }
  return perform_http(std::move(call));
}

std::expected<canonical::Json, std::string> github_get_json(const GithubConfig& github,
                                                            std::string url,
                                                            std::string_view token) {
  return json_unless_failed(github_request(github, "GET", std::move(url), token));
}

std::expected<canonical::Json, std::string> github_user_get_json(const GithubConfig& github,
                                                                 std::string url,
                                                                 std::string_view token) {
  return github_get_json(github, std::move(url), token);
}

std::expected<canonical::Json, std::string> github_send_json(const GithubConfig& github,
                                                             std::string_view method,
                                                             std::string url,
                                                             std::string_view token,
                                                             canonical::Json body) {
  // Any other method, such as "GET" or "DELETE", fails before a request is made; the text names
  // the URL and method, never the token.
  if (method != "POST" && method != "PUT" && method != "PATCH") {
    return std::unexpected(url + ": method " + std::string(method) + " cannot carry a JSON body");
  }
  // body is this function's own parameter, so the pointer stays valid for the whole blocking
  // request.
  return json_unless_failed(github_request(github, method, std::move(url), token, &body));
}

std::expected<void, std::string> github_delete(const GithubConfig& github, std::string url,
                                               std::string_view token) {
  auto answer = github_request(github, "DELETE", std::move(url), token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // These are the same failure rules as json_unless_failed, but a successful body is never parsed,
  // so an empty answer cannot fail the JSON read.
  if (answer->status >= 400) return std::unexpected(status_error_text(*answer));
  return {};
}

std::expected<canonical::Json, std::string> github_web_post_form(
    const GithubConfig& github, std::string url,
    const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  // Pairs are joined as name=value with '&' between them; for example,
  // {{"code","abc"},{"state","1"}} gives "code=abc&state=1", and no fields give an empty body.
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += util::percent_encode(name);
    body += '=';
    body += util::percent_encode(value);
  }
  HttpCall call;
  call.method = "POST";
  call.url = std::move(url);
  // The headers are built here rather than by github_headers, so there is no Authorization header,
  // and Accept is plain application/json instead of GitHub's vendor type.
  call.headers = {{"Accept", "application/json"},
                  {"User-Agent", std::string(kUserAgent)},
                  {"Content-Type", "application/x-www-form-urlencoded"}};
  call.body = std::move(body);
  call.policy = github_url_policy(github);
  // With zero redirects, a 3xx answer comes back as it is and then fails the status check below.
  call.max_redirects = 0;
  auto answer = perform_http(std::move(call));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // This is stricter than json_unless_failed: 1xx and 3xx answers fail here too, not only 400 and
  // above.
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(status_error_text(*answer));
  }
  return read_json_text(answer->body);
}

}  // namespace quor::github
