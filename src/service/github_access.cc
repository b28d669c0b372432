#include "service/github_access.h"

namespace quor::service {

std::optional<std::string> development_token(Services& services) {
  std::optional<std::string> token =
      services.runtime.with([](runtime::Runtime& rt) { return rt.github_token(); });
  if (token) return token;
  return services.config.github.fallback_token;
}

}  // namespace quor::service
