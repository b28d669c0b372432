#include "service/error.h"

#include "util/key_text.h"

namespace quor::service {

ServiceError ServiceError::from(const govern::RuntimeError& error, Kind kind) {
  // A store that cannot be reached, whose file is damaged, or whose disk refuses (full,
  // read-only, failing) is the gateway's fault, not the request's: never answered as a
  // refusal, nor as an absence or a failure of the gateway's own records, whatever the route.
  if (const auto code = error.store_code(); code == util::ErrorCode::kUnavailable ||
                                            code == util::ErrorCode::kDamaged ||
                                            code == util::ErrorCode::kStorage) {
    kind = Kind::kUnavailable;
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
