// How a Runtime failure reaches a caller: a refusal (or the route's own answer) unless the store
// could not serve at all.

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
      {"a full disk", RuntimeError::store(ErrorCode::kStorage, "database or disk is full"),
       Kind::kInvalid, Kind::kUnavailable},
      {"a failed log sync",
       RuntimeError::store(ErrorCode::kStorage, "write-ahead log sync failed: Input/output error"),
       Kind::kInvalid, Kind::kUnavailable},
      {"a statement the server refused", RuntimeError::store(ErrorCode::kIo, "refused"),
       Kind::kInvalid, Kind::kInvalid},
      {"busy", RuntimeError::store(ErrorCode::kBusy, "database is locked"), Kind::kInvalid,
       Kind::kInvalid},
      {"a refused name", RuntimeError::store("no lane x y"), Kind::kInvalid, Kind::kInvalid},
      {"not held", RuntimeError::escrow_not_found("a-1"), Kind::kInvalid, Kind::kInvalid},
      // A route that names its own answer keeps it for what the store did answer...
      {"not held, answered as not found", RuntimeError::escrow_not_found("a-1"), Kind::kNotFound,
       Kind::kNotFound},
      {"an unreadable row, answered as not found",
       RuntimeError::store(ErrorCode::kCorrupt, "invalid type"), Kind::kNotFound, Kind::kNotFound},
      {"refused, answered as internal", RuntimeError::store(ErrorCode::kIo, "refused"),
       Kind::kInternal, Kind::kInternal},
      // ...but not when the store could not serve.
      {"unreachable, answered as not found", RuntimeError::store(ErrorCode::kUnavailable, "down"),
       Kind::kNotFound, Kind::kUnavailable},
      {"an I/O error, answered as not found",
       RuntimeError::store(ErrorCode::kStorage, "disk I/O error"), Kind::kNotFound,
       Kind::kUnavailable},
      {"damaged, answered as internal", RuntimeError::store(ErrorCode::kDamaged, "malformed"),
       Kind::kInternal, Kind::kUnavailable},
      {"a full disk, answered as internal",
       RuntimeError::store(ErrorCode::kStorage, "database or disk is full"), Kind::kInternal,
       Kind::kUnavailable},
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
