#include "service/error.h"

namespace quor::service {

ServiceError ServiceError::from(const govern::RuntimeError& error) {
  return {Kind::kInvalid, error.to_string()};
}

}  // namespace quor::service
