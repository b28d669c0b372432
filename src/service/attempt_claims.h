#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace quor::service {

// Attempts that a review is settling right now. A review holds its attempt's claim from the
// lookup of the envelope to the record of the execution, across the GitHub write that runs
// without the runtime lock, so no second review can act on the same attempt meanwhile. Other
// attempts are not held up.
class AttemptClaims {
 public:
  // Held until destroyed; move-only.
  class Claim {
   public:
    Claim(Claim&& other) noexcept : claims_(other.claims_), id_(std::move(other.id_)) {
      other.claims_ = nullptr;
    }
    Claim& operator=(Claim&&) = delete;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim();

   private:
    friend class AttemptClaims;
    Claim(AttemptClaims* claims, std::string id) : claims_(claims), id_(std::move(id)) {}
    AttemptClaims* claims_;
    std::string id_;
  };

  // The claim on `attempt_id`, or nothing while another holder has it.
  std::optional<Claim> try_claim(std::string_view attempt_id);

 private:
  void release(const std::string& attempt_id);

  std::mutex mutex_;
  std::set<std::string, std::less<>> held_;  // guarded by mutex_
};

}  // namespace quor::service
