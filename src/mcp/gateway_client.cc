/*
 * Sends the connector's requests to the gateway through the project's HTTP client and reads the
 * answers as JSON. A GatewayClient keeps the trimmed base and the optional Authorization value and
 * builds every call from them; answer_json then reads the body of an answer that send accepted.
 * Error texts pass through without_url_userinfo, so user-info in a URL does not show in them.
 */
#include "mcp/gateway_client.h"

#include "canonical/json_reader.h"
#include "canonical/json_writer.h"

namespace quor::mcp {

std::string trim_trailing_slashes(std::string_view base) {
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

std::string without_url_userinfo(std::string_view text) {
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t scheme_end = text.find("://", pos);
    if (scheme_end == std::string_view::npos) break;
    const size_t authority = scheme_end + 3;
    size_t end = text.find_first_of("/?# \t\r\n", authority);
    if (end == std::string_view::npos) end = text.size();
    const size_t at = text.substr(authority, end - authority).rfind('@');
    out.append(text.substr(pos, authority - pos));
    pos = at == std::string_view::npos ? authority : authority + at + 1;
  }
  out.append(text.substr(pos));
  return out;
}

GatewayClient::GatewayClient(std::string_view base, std::optional<std::string> authorization)
    : base_(trim_trailing_slashes(base)), authorization_(std::move(authorization)) {}

std::expected<util::HttpAnswer, std::string> GatewayClient::send(
    std::string_view method, std::string_view path,
    const std::optional<canonical::Json>& body) const {
  util::HttpCall call;
  call.method = std::string(method);
  call.url = base_ + std::string(path);
  // The timeout bounds the whole exchange; http_anywhere allows plain http to any host.
  call.timeout = kGatewayTimeout;
  call.policy.http_anywhere = true;
  if (body) {
    call.headers.push_back({"Content-Type", "application/json"});
    call.body = canonical::to_compact_json(*body);
  }
  if (authorization_) call.headers.push_back({"Authorization", *authorization_});
  auto answer = util::perform_http(std::move(call));
  if (!answer) return std::unexpected(without_url_userinfo(answer.error()));
  if (answer->status >= 400) {
    return std::unexpected(without_url_userinfo(util::status_error_text(*answer)));
  }
  return answer;
}

std::expected<canonical::Json, std::string> answer_json(const util::HttpAnswer& answer) {
  canonical::JsonReader reader(answer.body);
  auto value = reader.read_any();
  if (value) {
    if (auto end = reader.finish(); !end) value = std::unexpected(end.error());
  }
  if (!value) {
    return std::unexpected(without_url_userinfo(answer.url) +
                           ": the answer is not JSON: " + value.error().to_string());
  }
  return std::move(*value);
}

}  // namespace quor::mcp
