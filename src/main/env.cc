/*
 * Derives the GitHub token, public address and listen address from the environment, each falling
 * back to a fixed value.
 */
#include "main/env.h"

#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::gateway {
namespace {

std::optional<std::string> nonblank_trimmed(std::string_view text) {
  const std::string_view trimmed = util::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> github_token_from_env() {
  auto token = env_unchanged("QUOR_GITHUB_TOKEN");
  // GITHUB_TOKEN is consulted only when QUOR_GITHUB_TOKEN is unset; a blank QUOR_GITHUB_TOKEN is
  // kept, and trimming it then yields nothing.
  if (!token) token = env_unchanged("GITHUB_TOKEN");
  if (!token) return std::nullopt;
  return nonblank_trimmed(*token);
}

std::string public_gateway_url() {
  return env_unchanged("QUOR_PUBLIC_GATEWAY").value_or("http://127.0.0.1:8788");
}

ListenAddress listen_address_from_env() {
  return ListenAddress{env_unchanged("QUOR_BIND_HOST").value_or("127.0.0.1"),
                       env_unchanged("PORT").value_or("8788")};
}

}  // namespace quor::gateway
