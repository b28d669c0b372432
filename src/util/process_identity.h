#pragma once

#include <optional>
#include <string>

// Who a process is, in terms another process can check after it is gone: the machine and pid
// namespace it ran in, its process id there, and when it started. A process id alone is reused;
// with its start (clock ticks since boot, /proc/<pid>/stat) and the machine's boot id it names one
// process for good. Linux only: without /proc the machine is unknown, and no process can be told
// gone.
namespace quor::util {

struct ProcessIdentity {
  long pid = 0;
  // 16 hex digits of SHA-256 over the machine's boot id and the pid namespace: equal for two
  // processes that see the same processes under the same ids. Empty when unknown.
  std::string machine;
  // The start, clock ticks since boot, in decimal; empty when unknown.
  std::string started;
};

// This process, read once.
const ProcessIdentity& this_process();
// The process `pid` of this machine as it runs now (its start read now); nothing when there is
// none or its start cannot be read.
std::optional<ProcessIdentity> identity_of(long pid);

enum class ProcessPresence {
  kRunning,  // it runs on this machine, or may: it exists and its start cannot be read
  kGone,     // it ran on this machine and has ended (a zombie included: it runs no more code)
  kUnknown,  // it did not run on this machine, or the machine of either is unknown
};
ProcessPresence presence_of(const ProcessIdentity& process);

}  // namespace quor::util
