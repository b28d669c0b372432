#pragma once

// Reading the value of a fallible call in a test: a failure is reported as a test failure at
// the caller's line, never dereferenced.

#include <gtest/gtest.h>

#include <expected>
#include <source_location>
#include <string>
#include <utility>

namespace quor::test_support {

// An error as a test failure shows it: its own text where it has one.
template <class E>
std::string describe_error(const E& error) {
  if constexpr (requires { std::string(error.message); }) {
    return error.message;
  } else if constexpr (requires { std::string(error.to_string()); }) {
    return error.to_string();
  } else {
    return ::testing::PrintToString(error);
  }
}

// The value of `result`; when it holds an error instead, a test failure naming the error and a
// value-initialised T (an empty text, say), so that the checks after it fail rather than read a
// value that is not there. Usable where ASSERT_* is not: in expressions, lambdas and threads.
template <class T, class E>
T checked(std::expected<T, E> result,
          std::source_location where = std::source_location::current()) {
  if (result) return std::move(*result);
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "failed: " << describe_error(result.error());
  return T{};
}

}  // namespace quor::test_support
