#include "util/idle_priority.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>

namespace quor::util {
namespace {

constexpr int kLowestNice = 19;

void lower_this_thread() {
  const sched_param param{};
  if (pthread_setschedparam(pthread_self(), SCHED_IDLE, &param) == 0) return;
  // On Linux the nice value is the calling thread's own.
  (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), kLowestNice);
}

}  // namespace

void run_at_idle_priority(const std::function<void()>& work) {
  std::exception_ptr thrown;
  std::thread worker;
  try {
    worker = std::thread([&] {
      pthread_setname_np(pthread_self(), "quor-idle");
      lower_this_thread();
      try {
        work();
      } catch (...) {
        thrown = std::current_exception();
      }
    });
  } catch (const std::system_error&) {
    work();  // no thread to be had: the work still gets done, at the caller's priority
    return;
  }
  worker.join();
  if (thrown) std::rethrow_exception(thrown);
}

bool at_idle_priority() {
  int policy = 0;
  sched_param param{};
  if (pthread_getschedparam(pthread_self(), &policy, &param) == 0 && policy == SCHED_IDLE) {
    return true;
  }
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(gettid()));
  return errno == 0 && nice >= kLowestNice;
}

}  // namespace quor::util
