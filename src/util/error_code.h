#pragma once

#include <string_view>

namespace quor::util {

// The kind of a failure of the store or a peer, so that callers decide without parsing texts.
enum class ErrorCode {
  kIo,           // the engine or the connection failed
  kStorage,      // the disk under the store refused: full, read-only, failing, or a failed sync
  kBusy,         // locked by another writer past the busy timeout
  kCorrupt,      // a stored row does not read (its text, its encryption, its type)
  kDamaged,      // the database file itself is damaged, as its engine reports
  kNotFound,     // what was named does not exist
  kInvalid,      // the request itself is refused (a constraint, a refused key, a bad name)
  kUnavailable,  // the store is closed or its server cannot be reached
};

constexpr std::string_view error_code_name(ErrorCode code) {
  switch (code) {
    case ErrorCode::kIo:
      return "io";
    case ErrorCode::kStorage:
      return "storage";
    case ErrorCode::kBusy:
      return "busy";
    case ErrorCode::kCorrupt:
      return "corrupt";
    case ErrorCode::kDamaged:
      return "damaged";
    case ErrorCode::kNotFound:
      return "not_found";
    case ErrorCode::kInvalid:
      return "invalid";
    case ErrorCode::kUnavailable:
      break;
  }
  return "unavailable";
}

}  // namespace quor::util
