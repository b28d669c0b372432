#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/http.h"
#include "http/router.h"

// HTTP Basic authentication over every route but four: the two probes and the two endpoints
// that GitHub calls, which cannot carry the operator's credentials.
namespace quor::http {

inline constexpr std::string_view kBasicRealm = "Quor MVP";

// Basic authentication as configured. kHalf: only one of user and password was configured;
// the process refuses to start then, and a middleware built from it admits no one.
struct BasicAuthConfig {
  enum class State { kOff, kOn, kHalf };
  State state = State::kOff;
  std::string user;      // kOn only
  std::string password;  // kOn only
  // kHalf only: which half is missing and which variable supplies it; names variables, never
  // values.
  std::string error;
};

// The four paths that are always open; exact, case-sensitive, query string excluded.
bool is_auth_exempt_path(std::string_view path);

// The refusal: 401, WWW-Authenticate: Basic realm="Quor MVP", plain text
// "Authentication required".
Response authentication_required();

// The gate for `config`, decided from the request head; keeps nothing but the configuration.
// Exempt paths pass; otherwise, with authentication on, only an Authorization header of exactly
// "Basic " and the canonical Base64 of user ":" password passes.
Gate basic_auth(BasicAuthConfig config);

}  // namespace quor::http
