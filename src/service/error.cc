#include "service/error.h"

#include "util/key_text.h"

namespace quor::service {

ServiceError ServiceError::from(const govern::RuntimeError& error, Kind kind) {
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
