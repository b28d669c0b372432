#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "main/http.h"
#include "main/router.h"

// HTTP Basic authentication over every route but four: the two probes and the two endpoints
// that GitHub calls, which cannot carry the operator's credentials.
namespace quor::gateway {

inline constexpr std::string_view kBasicRealm = "Quor MVP";

// What the environment says about Basic authentication. The user is QUOR_GATEWAY_USER, or
// QUOR_BASIC_USERNAME when that is unset, as set (untrimmed), and counts only when not blank;
// a blank QUOR_GATEWAY_USER does not fall back. The password is read_secret of
// QUOR_GATEWAY_PASSWORD, else of QUOR_BASIC_PASSWORD.
struct BasicAuthConfig {
  enum class State { kOff, kOn, kHalf };
  State state = State::kOff;
  std::string user;      // kOn only
  std::string password;  // kOn only
  // kHalf only: which half is missing and which variable supplies it; names variables, never
  // values.
  std::string error;
};
BasicAuthConfig basic_auth_config_from_env();

// The start-up refusal when only one of user and password is configured, else nothing. The
// gateway must not start open while an operator believes it is guarded.
std::optional<std::string> basic_auth_config_error();

// The four paths that are always open; exact, case-sensitive, query string excluded.
bool is_auth_exempt_path(std::string_view path);

// The refusal: 401, WWW-Authenticate: Basic realm="Quor MVP", plain text
// "Authentication required".
Response authentication_required();

// The middleware. Reads the environment on every request; keeps no state. Exempt paths pass;
// otherwise, with authentication on, only an Authorization header of exactly "Basic " and the
// canonical Base64 of user ":" password passes. Half-configured authentication admits no one.
Response basic_auth(Request& request, const Handler& next);

}  // namespace quor::gateway
