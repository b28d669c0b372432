/*
 * Tracks claimed attempt ids in a mutex-guarded set; each Claim's destructor erases its id.
 */
#include "service/attempt_claims.h"

namespace quor::service {

AttemptClaims::Claim::~Claim() {
  // Moved-from claims hold null, so the id is erased once.
  if (claims_ != nullptr) claims_->release(id_);
}

std::optional<AttemptClaims::Claim> AttemptClaims::try_claim(std::string_view attempt_id) {
  std::lock_guard lock(mutex_);
  if (!held_.emplace(attempt_id).second) return std::nullopt;
  return Claim(this, std::string(attempt_id));
}

void AttemptClaims::release(const std::string& attempt_id) {
  std::lock_guard lock(mutex_);
  held_.erase(attempt_id);
}

}  // namespace quor::service
