#include "service/error.h"

#include "util/key_text.h"

namespace quor::service {

ServiceError ServiceError::from(const govern::RuntimeError& error) {
  return {Kind::kInvalid, error.to_string()};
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
