#pragma once

#include <algorithm>
#include <chrono>

namespace quor::util {

// The wait before the next try of something kept for a failure that may pass (a store that does
// not answer now): the first delay, then doubled after each try that fails again, up to the
// longest. The defaults (1 s doubling to 8 s) see a kept thing through within about 10 s of the
// failure passing.
class RetryDelay {
 public:
  static constexpr std::chrono::milliseconds kFirst{1000};
  static constexpr std::chrono::milliseconds kLongest{8000};

  constexpr RetryDelay(std::chrono::milliseconds first = kFirst,
                       std::chrono::milliseconds longest = kLongest)
      : first_(first), longest_(longest), next_(first) {}

  // The delay to wait now; the one after it is doubled.
  std::chrono::milliseconds next() {
    const std::chrono::milliseconds now = next_;
    next_ = std::min(next_ * 2, longest_);
    return now;
  }
  // From the first delay again: what was kept went through.
  void reset() { next_ = first_; }

 private:
  std::chrono::milliseconds first_;
  std::chrono::milliseconds longest_;
  std::chrono::milliseconds next_;
};

}  // namespace quor::util
