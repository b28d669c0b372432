/*
 * Adjusts two process-wide settings at start: the soft descriptor limit and the allocator's arena
 * count. Each is left alone when it is already settled.
 */
#include "main/process_limits.h"

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

namespace quor::main {

void raise_descriptor_limit(size_t wanted) {
  rlimit limit{};
  // A failed query leaves nothing to compare against. An unlimited soft limit already covers any
  // request.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return;
  rlim_t target = static_cast<rlim_t>(wanted);
  if (limit.rlim_max != RLIM_INFINITY) target = std::min(target, limit.rlim_max);
  if (limit.rlim_cur >= target) return;
  limit.rlim_cur = target;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void bound_allocator_arenas() {
  // The allocator reads the variable itself; an operator's choice stands.
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  ::mallopt(M_ARENA_MAX, kAllocatorArenas);
}

}  // namespace quor::main
