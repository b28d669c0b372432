/*
 * first_time is true once per key, under the mutex, until forget_all empties the set.
 */
#include "util/report_once.h"

namespace quor::util {

bool ReportOnce::first_time(std::string_view key) {
  std::lock_guard lock(mutex_);
  return keys_.emplace(key).second;
}

void ReportOnce::forget_all() {
  std::lock_guard lock(mutex_);
  keys_.clear();
}

}  // namespace quor::util
