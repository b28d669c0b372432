// How a Runtime failure reaches a caller: a refusal unless the store could not serve at all.

#include "service/error.h"

#include <gtest/gtest.h>

namespace quor::service {
namespace {

using govern::RuntimeError;
using Kind = ServiceError::Kind;
using util::ErrorCode;

TEST(ServiceErrorTest, AStoreThatCannotServeIsUnavailableWhateverTheRoute) {
  const struct {
    const char* name;
    RuntimeError error;
    Kind asked;
    Kind answered;
  } kCases[] = {
      {"unreachable", RuntimeError::store(ErrorCode::kUnavailable, "connection refused"),
       Kind::kInvalid, Kind::kUnavailable},
      {"damaged file", RuntimeError::store(ErrorCode::kDamaged, "database disk image is malformed"),
       Kind::kInvalid, Kind::kUnavailable},
      {"a statement the server refused", RuntimeError::store(ErrorCode::kIo, "refused"),
       Kind::kInvalid, Kind::kInvalid},
      {"a refused name", RuntimeError::store("no lane x y"), Kind::kInvalid, Kind::kInvalid},
      {"not held", RuntimeError::escrow_not_found("a-1"), Kind::kInvalid, Kind::kInvalid},
      // A route that names its own answer keeps it.
      {"unreachable, answered as not found", RuntimeError::store(ErrorCode::kUnavailable, "down"),
       Kind::kNotFound, Kind::kNotFound},
      {"damaged, answered as internal", RuntimeError::store(ErrorCode::kDamaged, "malformed"),
       Kind::kInternal, Kind::kInternal},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const ServiceError error = ServiceError::from(c.error, c.asked);
    EXPECT_EQ(error.kind, c.answered);
    EXPECT_EQ(error.message, c.error.to_string());  // the same text
  }
}

}  // namespace
}  // namespace quor::service
