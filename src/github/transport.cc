#include "github/transport.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "canonical/json_writer.h"
#include "github/base_url.h"
#include "govern/text_util.h"
#include "records/json_reader.h"
#include "util/percent.h"
#include "util/utf8.h"

namespace quor::github {
namespace {

using Clock = std::chrono::steady_clock;

void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;
using HeaderList = std::unique_ptr<curl_slist, ListDeleter>;
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

size_t append_body(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

std::string url_part(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK || text == nullptr) return {};
  std::string out(text);
  curl_free(text);
  return out;
}

// HTTPS anywhere; plain HTTP only to a loopback host while the test base is in effect.
bool url_allowed(const std::string& url) {
  UrlHandle handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return false;
  }
  const std::string scheme = url_part(handle.get(), CURLUPART_SCHEME);
  if (scheme == "https") return true;
  return scheme == "http" && is_loopback_host(url_part(handle.get(), CURLUPART_HOST)) &&
         github_test_base().has_value();
}

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

bool has_control_byte(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// `lower_name` in lower case; header names compare without case.
void drop_header(std::vector<HttpHeader>& headers, std::string_view lower_name) {
  std::erase_if(
      headers, [&](const HttpHeader& h) { return govern::ascii_lower_copy(h.name) == lower_name; });
}

struct HopResult {
  long status = 0;
  std::string body;
  std::optional<std::string> location;  // absolute, when the answer named one
};

// One request on a fresh handle, without following anything.
std::expected<HopResult, std::string> perform_once(const HttpCall& call,
                                                   std::chrono::milliseconds timeout) {
  Easy easy(curl_easy_init());
  if (!easy) return std::unexpected(call.url + ": failed to create the HTTP client");
  CURL* h = easy.get();
  char error_buffer[CURL_ERROR_SIZE] = {};
  HopResult result;

  HeaderList headers;
  for (const HttpHeader& header : call.headers) {
    const std::string line = header.name + ": " + header.value;
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (grown == nullptr) return std::unexpected(call.url + ": out of memory");
    headers.release();
    headers.reset(grown);
  }
  if (call.body) {
    // Send the body at once instead of waiting for "100 Continue" on large bodies.
    curl_slist* grown = curl_slist_append(headers.get(), "Expect:");
    if (grown == nullptr) return std::unexpected(call.url + ": out of memory");
    headers.release();
    headers.reset(grown);
  }

  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  if (call.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body->size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body->data());
    if (call.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (call.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
    return std::unexpected(call.url + ": " + detail);
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  char* location = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    result.location = location;
  }
  return result;
}

std::expected<records::Json, std::string> json_unless_failed(
    std::expected<HttpAnswer, std::string> answer) {
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status >= 400) return std::unexpected(status_error_text(*answer));
  return read_json_text(answer->body);
}

}  // namespace

std::expected<HttpAnswer, std::string> perform_http(HttpCall call) {
  ensure_curl_initialised();
  for (const HttpHeader& header : call.headers) {
    if (has_control_byte(header.name) || has_control_byte(header.value)) {
      return std::unexpected(call.url + ": header " + header.name +
                             " holds a line break or NUL and was not sent");
    }
  }
  if (!url_allowed(call.url)) {
    return std::unexpected(call.url + ": refused: only HTTPS URLs are requested");
  }
  const Clock::time_point deadline = Clock::now() + call.timeout;
  HttpAnswer answer;
  for (int redirects = 0;; ++redirects) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::unexpected(call.url + ": timed out");
    auto hop = perform_once(call, left);
    if (!hop) return std::unexpected(std::move(hop.error()));
    if (!is_redirect_status(hop->status) || !hop->location) {
      answer.status = static_cast<int>(hop->status);
      answer.url = std::move(call.url);
      answer.body = std::move(hop->body);
      return answer;
    }
    if (redirects == kMaxRedirects) {
      return std::unexpected(call.url + ": too many redirects (redirected from " +
                             answer.first_url.value_or(call.url) + ")");
    }
    if (!url_allowed(*hop->location)) {
      return std::unexpected(call.url + ": refused to follow a redirect to " + *hop->location +
                             ": only HTTPS URLs are followed");
    }
    if (!answer.first_url) answer.first_url = call.url;
    // The token was meant for the first host only; a redirect never carries it.
    drop_header(call.headers, "authorization");
    const bool to_get = hop->status == 303
                            ? call.method != "HEAD"
                            : (hop->status == 301 || hop->status == 302) && call.method == "POST";
    if (to_get) {
      call.method = "GET";
      call.body.reset();
      drop_header(call.headers, "content-type");
    }
    call.url = std::move(*hop->location);
  }
}

std::string status_error_text(const HttpAnswer& answer) {
  std::string text = answer.url + ": status code " + std::to_string(answer.status);
  if (answer.first_url) text += " (redirected from " + *answer.first_url + ")";
  return text;
}

std::expected<records::Json, std::string> read_json_text(std::string_view body) {
  const std::string clean = util::sanitize_utf8(body);
  records::JsonReader reader(clean);
  auto value = reader.read_any();
  if (!value) return std::unexpected("Failed to read JSON: " + value.error().to_string());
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

std::expected<HttpAnswer, std::string> github_request(std::string_view method, std::string url,
                                                      std::string_view token,
                                                      const records::Json* body) {
  HttpCall call{std::string(method), std::move(url), github_headers(token), std::nullopt};
  if (body != nullptr) {
    call.headers.push_back({"Content-Type", "application/json"});
    call.body = records::to_compact_json(*body);
  }
  return perform_http(std::move(call));
}

std::expected<records::Json, std::string> github_get_json(std::string url, std::string_view token) {
  return json_unless_failed(github_request("GET", std::move(url), token));
}

std::expected<records::Json, std::string> github_user_get_json(std::string url,
                                                               std::string_view token) {
  return github_get_json(std::move(url), token);
}

std::expected<records::Json, std::string> github_send_json(std::string_view method, std::string url,
                                                           std::string_view token,
                                                           records::Json body) {
  if (method != "POST" && method != "PUT" && method != "PATCH") {
    return std::unexpected(url + ": method " + std::string(method) + " cannot carry a JSON body");
  }
  return json_unless_failed(github_request(method, std::move(url), token, &body));
}

std::expected<void, std::string> github_delete(std::string url, std::string_view token) {
  auto answer = github_request("DELETE", std::move(url), token);
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status >= 400) return std::unexpected(status_error_text(*answer));
  return {};
}

std::expected<records::Json, std::string> github_web_post_form(
    std::string url, const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += util::percent_encode(name);
    body += '=';
    body += util::percent_encode(value);
  }
  HttpCall call{"POST",
                std::move(url),
                {{"Accept", "application/json"},
                 {"User-Agent", std::string(kUserAgent)},
                 {"Content-Type", "application/x-www-form-urlencoded"}},
                std::move(body)};
  auto answer = perform_http(std::move(call));
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (answer->status < 200 || answer->status > 299) {
    return std::unexpected(status_error_text(*answer));
  }
  return read_json_text(answer->body);
}

}  // namespace quor::github
