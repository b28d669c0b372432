#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "canonical/json.h"
#include "util/http_client.h"

// The connector's only way to the gateway: blocking HTTP(S) requests, one at a time, on the
// project's HTTP client. Plain http:// is allowed to any host, since the gateway is wherever
// the operator configured it; no proxy; Authorization is sent to the configured gateway only
// (a redirect never carries it).
namespace quor::mcp {

// Connect time-out is the client's (30 s); this bounds the whole exchange.
inline constexpr std::chrono::milliseconds kGatewayTimeout{60'000};

class GatewayClient {
 public:
  // `base` is used with every trailing "/" removed.
  GatewayClient(std::string_view base, std::optional<std::string> authorization);

  const std::string& base() const { return base_; }

  // Sends `method` to base + `path`. A JSON body goes with Content-Type application/json; a
  // request without body has neither body nor Content-Type. Fails with the client's text when
  // the exchange fails, or "{url}: status code {n}" (+ " (redirected from {first})") for an
  // answer of 400 or more, whose body is not read. Texts never show user-info of a URL.
  std::expected<util::HttpAnswer, std::string> send(
      std::string_view method, std::string_view path,
      const std::optional<canonical::Json>& body) const;

 private:
  std::string base_;
  std::optional<std::string> authorization_;
};

// The base URL with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view base);

// `text` with the user-info ("user:password@") of every URL in it removed.
std::string without_url_userinfo(std::string_view text);

// The body read as one JSON value, or "{url}: the answer is not JSON: {reader error}".
std::expected<canonical::Json, std::string> answer_json(const util::HttpAnswer& answer);

}  // namespace quor::mcp
