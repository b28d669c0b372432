#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "records/enums.h"

namespace quor::runtime {

// Documented defaults of the receipt-signing settings. The placeholder secret exists so that a
// local gateway runs without configuration; it is defined here once, hosted profiles refuse it
// and the state view reports when it is in use.
inline constexpr std::string_view kDefaultHmacKeyId = "upe-jjvtu-viip";
inline constexpr std::string_view kPlaceholderHmacSecret = "local-dev-receipt-key-change";
inline constexpr std::string_view kDefaultReviewBaseUrl = "https://console.zoltware.dev/reviews";
inline constexpr uint32_t kDefaultPromotionThreshold = 10;

// The Runtime's configuration for its whole life.
struct RuntimeConfig {
  std::string review_base_url;
  std::string hmac_key_id;
  std::string hmac_secret;
  uint32_t promotion_threshold = kDefaultPromotionThreshold;
  records::ReleaseMode release_mode = records::ReleaseMode::kQuorRelease;

  static RuntimeConfig default_config();
  bool uses_placeholder_secret() const { return hmac_secret == kPlaceholderHmacSecret; }
};

}  // namespace quor::runtime
