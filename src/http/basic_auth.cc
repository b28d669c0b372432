/*
 * Builds the gate for HTTP Basic authentication. basic_auth keeps a configuration and returns a
 * Gate whose calls each run check_basic_auth. That check answers nothing to let a request pass, or
 * the 401 from authentication_required to refuse it. Its checks run in order: exempt path,
 * configured state, header form, Base64 decoding, UTF-8 validity, then a digest comparison with
 * user ":" password.
 */
#include "http/basic_auth.h"

#include <openssl/crypto.h>

#include "util/base64.h"
#include "util/hash.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::http {
namespace {

constexpr std::string_view kScheme = "Basic ";

// Visible ASCII (space to tilde) and horizontal tab only.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    // Tab passes, but any other control byte and DEL fail, so such a header is refused before
    // decoding.
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

// Compares digests rather than the texts so that the time taken reveals neither the length
// nor the first differing byte of the expected credentials.
bool credentials_equal(std::string_view given, std::string_view expected) {
  const util::Sha256Digest a = util::sha256(given);
  const util::Sha256Digest b = util::sha256(expected);
  // Both digests have the same fixed size, and CRYPTO_memcmp takes the same time whatever their
  // contents.
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool is_auth_exempt_path(std::string_view path) {
  return path == "/healthz" || path == "/readyz" || path == "/api/github/webhook" ||
         path == "/api/connect/github/callback";
}

Response authentication_required() {
  Response response = text_response(401, "Authentication required");
  response.headers.set("www-authenticate", "Basic realm=\"" + std::string(kBasicRealm) + "\"");
  return response;
}

namespace {

// Nothing when `request` may pass.
std::optional<Response> check_basic_auth(const BasicAuthConfig& config, const Request& request) {
  if (is_auth_exempt_path(request.path)) return std::nullopt;
  if (config.state == BasicAuthConfig::State::kOff) return std::nullopt;
  // A half configuration refuses every non-exempt request, even one with a header.
  if (config.state == BasicAuthConfig::State::kHalf) return authentication_required();

  const std::optional<std::string_view> header = request.headers.get("authorization");
  if (!header || header->size() < kScheme.size() || !is_header_text(*header) ||
      !header->starts_with(kScheme)) {
    return authentication_required();
  }
  const std::optional<std::string> decoded = util::base64_decode(header->substr(kScheme.size()));
  if (!decoded || !util::is_valid_utf8(*decoded)) return authentication_required();
  // With user "ops" and password "pw", the decoded text must be exactly "ops:pw"; a prefix or a
  // longer text differs.
  if (!credentials_equal(*decoded, config.user + ":" + config.password)) {
    return authentication_required();
  }
  return std::nullopt;
}

}  // namespace

Gate basic_auth(BasicAuthConfig config) {
  // The configuration moves into the closure, so the gate holds its own copy for as long as it
  // lives.
  return [config = std::move(config)](const Request& request) {
    return check_basic_auth(config, request);
  };
}

}  // namespace quor::http
