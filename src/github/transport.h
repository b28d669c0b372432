#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "canonical/json.h"
#include "github/config.h"
#include "util/http_client.h"

// Blocking HTTPS requests to GitHub, on the shared HTTP client (util/http_client.h): HTTPS
// only (plain HTTP only to a loopback test base), redirects followed by hand without the
// Authorization header, no proxy, a total time-out. No text ever holds a token.
namespace quor::github {

using util::HttpAnswer;
using util::HttpCall;
using util::HttpHeader;
using util::perform_http;
using util::status_error_text;

inline constexpr std::string_view kUserAgent = "zoltware";

// The URL policy of every GitHub call: plain HTTP only to loopback, and only with a test base.
util::UrlPolicy github_url_policy(const GithubConfig& github);

// The body as JSON with the project's reader, after invalid UTF-8 was replaced by U+FFFD;
// "Failed to read JSON: " and the reader's message (with line and column) when it is not.
std::expected<canonical::Json, std::string> read_json_text(std::string_view body);

// The headers of every GitHub REST request, in this order: Authorization "Bearer {token}",
// Accept "application/vnd.github+json", User-Agent "zoltware".
std::vector<HttpHeader> github_headers(std::string_view token);

// One GitHub REST request; `body`, when given, is sent as compact JSON with Content-Type
// application/json. Any status is an answer: the caller interprets it.
std::expected<HttpAnswer, std::string> github_request(const GithubConfig& github,
                                                      std::string_view method, std::string url,
                                                      std::string_view token,
                                                      const canonical::Json* body = nullptr);

// GET; a final status of 400 or above fails with status_error_text, any other status reads
// the body as JSON.
std::expected<canonical::Json, std::string> github_get_json(const GithubConfig& github,
                                                            std::string url,
                                                            std::string_view token);
// The same request, made with a user or development token.
std::expected<canonical::Json, std::string> github_user_get_json(const GithubConfig& github,
                                                                 std::string url,
                                                                 std::string_view token);
// POST, PUT or PATCH with a JSON body; answered like github_get_json.
std::expected<canonical::Json, std::string> github_send_json(const GithubConfig& github,
                                                             std::string_view method,
                                                             std::string url,
                                                             std::string_view token,
                                                             canonical::Json body);
// DELETE; the body of a successful answer is not read.
std::expected<void, std::string> github_delete(const GithubConfig& github, std::string url,
                                               std::string_view token);

// A form POST to one of GitHub's web endpoints (no Authorization; Accept "application/json",
// User-Agent "zoltware", Content-Type application/x-www-form-urlencoded). `fields` are sent in
// their order, names and values percent-encoded. No redirect is followed, so the form is never
// sent to another URL. A status outside 200..299 fails with status_error_text; the body is
// read as JSON.
std::expected<canonical::Json, std::string> github_web_post_form(
    const GithubConfig& github, std::string url,
    const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace quor::github
