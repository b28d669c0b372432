/*
 * Picks the development token: the runtime's GitHub vault token first, else
 * config.github.fallback_token; the Services overload reads it inside runtime.with.
 */
#include "service/github_access.h"

namespace quor::service {

std::optional<std::string> development_token(Services& services) {
  return services.runtime.with(
      [&](const runtime::Runtime& rt) { return development_token(rt, services.config); });
}

std::optional<std::string> development_token(const runtime::Runtime& rt,
                                             const ServiceConfig& config) {
  std::optional<std::string> token = rt.github().token();
  if (token) return token;
  return config.github.fallback_token;
}

}  // namespace quor::service
