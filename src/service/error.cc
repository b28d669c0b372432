#include "service/error.h"

#include "util/key_text.h"

namespace quor::service {

ServiceError ServiceError::from(const govern::RuntimeError& error, Kind kind) {
  // A store that cannot be reached or whose file is damaged is the gateway's fault, not the
  // request's: never answered as a refusal.
  if (kind == Kind::kInvalid) {
    if (const auto code = error.store_code();
        code == util::ErrorCode::kUnavailable || code == util::ErrorCode::kDamaged) {
      kind = Kind::kUnavailable;
    }
  }
  return {kind, error.to_string(), error};
}

ServiceResult<void> check_keys(std::initializer_list<NamedKey> keys) {
  for (const NamedKey& key : keys) {
    if (util::holds_nul(key.value)) {
      return std::unexpected(ServiceError::invalid(util::nul_refusal(key.name)));
    }
  }
  return {};
}

}  // namespace quor::service
