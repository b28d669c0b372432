#pragma once

#include <functional>

// Work that must not take a core from the threads of the process that answer agents: it runs on
// a thread of its own in the SCHED_IDLE class, which a runnable thread of normal priority
// preempts at once and which runs only on a core nothing else wants; where that class is
// refused, at the lowest nice value. A thread cannot raise its priority again without privilege,
// hence a short-lived thread per call (some tens of microseconds to start).
//
// The work must take no lock that a thread of normal priority may wait for meanwhile (the
// runtime lock above all): a preempted holder keeps it from them for as long as they keep the
// core busy.
namespace quor::util {

// Runs `work` on a new thread at idle priority and waits for it; where no thread can be
// started, on the calling thread. An exception thrown by `work` is rethrown here.
void run_at_idle_priority(const std::function<void()>& work);

// Whether the calling thread runs at idle priority (SCHED_IDLE, or the lowest nice value).
bool at_idle_priority();

}  // namespace quor::util
