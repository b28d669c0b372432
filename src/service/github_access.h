#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/runtime.h"
#include "service/services.h"

// The GitHub credentials that use cases fall back to when the App is not configured.
namespace quor::service {

inline constexpr std::string_view kNoGithubCredential =
    "Install the GitHub App first, or connect a local/dev fallback token.";

// The development token: the vault's (read under a short hold of the runtime lock), else the
// environment's. Never printed or returned in a result.
std::optional<std::string> development_token(Services& services);
// The same, read on `rt` by a caller that holds the runtime lock.
std::optional<std::string> development_token(const runtime::Runtime& rt,
                                             const ServiceConfig& config);

}  // namespace quor::service
