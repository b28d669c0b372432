#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/env.h"
#include "util/percent.h"

// Readers of the gateway's environment variables. Every reader treats a variable whose value
// is not valid UTF-8 as unset, and "trimmed" always means Unicode White_Space removed at both
// ends. Values are read anew on every call: nothing is cached.
namespace quor::gateway {

// The general readers live with the other shared helpers; the gateway names them here.
using util::env_is_set;
using util::env_nonblank;
using util::env_unchanged;
using util::is_truthy;
using util::read_secret;

// The fallback GitHub token: QUOR_GITHUB_TOKEN when it is set (even blank), else GITHUB_TOKEN;
// trimmed; nothing when the one consulted is blank or absent.
std::optional<std::string> github_token_from_env();

// QUOR_PUBLIC_GATEWAY unchanged (blank and a trailing "/" kept), else "http://127.0.0.1:8788".
std::string public_gateway_url();

// Every byte but A-Z, a-z, 0-9 and "-", ".", "_", "~" as "%" and two upper-case hex digits.
using util::percent_encode;

// Where the gateway listens: PORT and QUOR_BIND_HOST unchanged (neither trimmed nor checked
// here), defaulting to "8788" and "127.0.0.1".
struct ListenAddress {
  std::string host;
  std::string port;

  // "host:port", as the banner shows it.
  std::string text() const { return host + ":" + port; }
};
ListenAddress listen_address_from_env();

}  // namespace quor::gateway
