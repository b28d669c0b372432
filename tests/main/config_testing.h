#pragma once

// The gateway's configuration as tests build it: from a map of environment variables.

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "main/config.h"
#include "util/env.h"

namespace quor::main::test_config {

using Variables = std::map<std::string, std::string, std::less<>>;

// The configuration `variables` give; a failure of the calling test (and the defaults) if they
// are refused.
inline GatewayConfig config_of(const Variables& variables) {
  auto config = GatewayConfig::from_env(util::Env::of(variables));
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().diagnostic);
  return config ? std::move(*config) : GatewayConfig{};
}

}  // namespace quor::main::test_config
