#pragma once

#include <string>
#include <string_view>

#include "records/chain.h"
#include "runtime/runtime_config.h"

namespace quor::runtime {

// The gateway's receipt key (RuntimeConfig's key id and secret), which signs the digests of
// receipt chains and of capture canaries. Immutable.
class ReceiptKey {
 public:
  explicit ReceiptKey(const RuntimeConfig& config)
      : key_id_(config.hmac_key_id), secret_(config.hmac_secret) {}

  // HMAC-SHA-256 keyed with the secret's bytes as configured; the message is the whole digest
  // text, "sha256:" prefix included.
  records::ReceiptSignature sign(std::string_view digest) const;

 private:
  std::string key_id_;
  std::string secret_;
};

}  // namespace quor::runtime
