#pragma once

#include <cstdio>
#include <cstdlib>

// A property the fuzzed code must keep: on failure the input is reported as a crash.
#define QUOR_FUZZ_CHECK(condition)                                                  \
  do {                                                                              \
    if (!(condition)) {                                                             \
      std::fprintf(stderr, "fuzz check failed at %s:%d: %s\n", __FILE__, __LINE__, \
                   #condition);                                                     \
      std::abort();                                                                 \
    }                                                                               \
  } while (0)
