/*
 * Builds a Runtime's default configuration from the documented defaults, the placeholder receipt
 * secret included, which uses_placeholder_secret then reports.
 */
#include "runtime/runtime_config.h"

namespace quor::runtime {

RuntimeConfig RuntimeConfig::default_config() {
  // Aggregate initialization: the values must follow the field order of RuntimeConfig.
  return RuntimeConfig{std::string(kDefaultReviewBaseUrl), std::string(kDefaultHmacKeyId),
                       std::string(kPlaceholderHmacSecret), kDefaultPromotionThreshold,
                       records::ReleaseMode::kQuorRelease};
}

}  // namespace quor::runtime
