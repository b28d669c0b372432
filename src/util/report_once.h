#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace quor::util {

// The keys a line was already printed for, so that an operator reads it once per process
// instead of on every read that meets the same row (a dashboard polls every few seconds). Each
// kind of line keeps a set of its own, usually a function-local static; the line itself goes
// through log_line (util/log.h). Safe while other threads offer keys.
class ReportOnce {
 public:
  // True the first time `key` is offered to this set, false afterwards.
  bool first_time(std::string_view key);

  // Forgets every key offered so far.
  void forget_all();

 private:
  std::mutex mutex_;
  std::set<std::string, std::less<>> keys_;
};

}  // namespace quor::util
