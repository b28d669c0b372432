/*
 * Decides HTTP Basic authentication for each request from the environment.
 * basic_auth_config_from_env() resolves the user and password variables into off, on or half
 * configured, and basic_auth_config_error() turns the half state into a start-up message. The
 * basic_auth middleware reads that configuration again on each call before it looks at the
 * Authorization header. A failure at any step, whether the header, its Base64, its UTF-8 or the
 * credentials, gives the same 401 from authentication_required(), so a client cannot tell which
 * step refused it.
 */
#include "main/basic_auth.h"

#include <openssl/crypto.h>

#include "main/env.h"
#include "util/base64.h"
#include "util/hash.h"
#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::gateway {
namespace {

constexpr std::string_view kScheme = "Basic ";

// Visible ASCII (space to tilde) and horizontal tab only.
bool is_header_text(std::string_view value) {
  for (const char c : value) {
    if (c != '\t' && (c < ' ' || c > '~')) return false;
  }
  return true;
}

// Compares digests rather than the texts so that the time taken reveals neither the length
// nor the first differing byte of the expected credentials.
bool credentials_equal(std::string_view given, std::string_view expected) {
  const util::Sha256Digest a = util::sha256(given);
  const util::Sha256Digest b = util::sha256(expected);
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

BasicAuthConfig basic_auth_config_from_env() {
  BasicAuthConfig config;
  std::string_view user_variable = "QUOR_GATEWAY_USER";
  std::optional<std::string> user = env_unchanged(user_variable);
  if (!user) {
    user_variable = "QUOR_BASIC_USERNAME";
    user = env_unchanged(user_variable);
  }
  // The blank test comes after the fallback choice, so a blank QUOR_GATEWAY_USER leaves no user at
  // all instead of falling back to QUOR_BASIC_USERNAME.
  if (user && util::trim_unicode(*user).empty()) user.reset();

  std::optional<std::string> password = read_secret("QUOR_GATEWAY_PASSWORD");
  if (!password) password = read_secret("QUOR_BASIC_PASSWORD");

  // Exactly one half present gives kHalf with a message naming the variable that was read; neither
  // leaves the default kOff with empty fields.
  if (user && password) {
    config.state = BasicAuthConfig::State::kOn;
    config.user = std::move(*user);
    config.password = std::move(*password);
  } else if (user) {
    config.state = BasicAuthConfig::State::kHalf;
    config.error = "Basic authentication is half configured: " + std::string(user_variable) +
                   " is set but no password is; set QUOR_GATEWAY_PASSWORD (or "
                   "QUOR_GATEWAY_PASSWORD_FILE)";
  } else if (password) {
    config.state = BasicAuthConfig::State::kHalf;
    config.error =
        "Basic authentication is half configured: a password is set but the user is unset or "
        "blank; set QUOR_GATEWAY_USER";
  }
  return config;
}

std::optional<std::string> basic_auth_config_error() {
  BasicAuthConfig config = basic_auth_config_from_env();
  // Both kOff and kOn give nothing here; only the half state is a start-up error.
  if (config.state != BasicAuthConfig::State::kHalf) return std::nullopt;
  return std::move(config.error);
}

bool is_auth_exempt_path(std::string_view path) {
  return path == "/healthz" || path == "/readyz" || path == "/api/github/webhook" ||
         path == "/api/connect/github/callback";
}

Response authentication_required() {
  Response response = text_response(401, "Authentication required");
  response.headers.set("www-authenticate", "Basic realm=\"" + std::string(kBasicRealm) + "\"");
  return response;
}

Response basic_auth(Request& request, const Handler& next) {
  // Exempt paths pass before the environment is read, so the probes and the GitHub endpoints
  // answer even while authentication is half configured.
  if (is_auth_exempt_path(request.path)) return next(request);
  const BasicAuthConfig config = basic_auth_config_from_env();
  if (config.state == BasicAuthConfig::State::kOff) return next(request);
  // Half configuration refuses every request on a path that is not exempt, rather than letting it
  // through.
  if (config.state == BasicAuthConfig::State::kHalf) return authentication_required();

  const std::optional<std::string_view> header = request.headers.get("authorization");
  // The scheme prefix is matched case-sensitively with its single space; a header with a control
  // character or a byte above tilde is refused before any decoding.
  if (!header || header->size() < kScheme.size() || !is_header_text(*header) ||
      !header->starts_with(kScheme)) {
    return authentication_required();
  }
  const std::optional<std::string> decoded = util::base64_decode(header->substr(kScheme.size()));
  if (!decoded || !util::is_valid_utf8(*decoded)) return authentication_required();
  // The decoded text must equal the user, a colon, then the password; user "ops" with password
  // "p:w" expects "ops:p:w", so a colon in the password is simply part of the compared text.
  if (!credentials_equal(*decoded, config.user + ":" + config.password)) {
    return authentication_required();
  }
  return next(request);
}

}  // namespace quor::gateway
