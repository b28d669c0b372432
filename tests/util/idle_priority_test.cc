#include "util/idle_priority.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace quor::util {
namespace {

TEST(IdlePriorityTest, TheWorkRunsLoweredOnAnotherThreadAndTheCallerKeepsItsPriority) {
  ASSERT_FALSE(at_idle_priority());
  const std::thread::id caller = std::this_thread::get_id();
  bool lowered = false;
  std::thread::id ran_on;
  run_at_idle_priority([&] {
    lowered = at_idle_priority();
    ran_on = std::this_thread::get_id();
  });
  EXPECT_TRUE(lowered);
  EXPECT_NE(ran_on, caller);
  EXPECT_FALSE(at_idle_priority());

  // What the work throws reaches the caller.
  EXPECT_THROW(run_at_idle_priority([] { throw std::runtime_error("thrown"); }),
               std::runtime_error);
  EXPECT_FALSE(at_idle_priority());
}

}  // namespace
}  // namespace quor::util
