#pragma once

#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "govern/runtime_error.h"

namespace quor::service {

// Why a use case failed, as a kind a transport maps to its own answer (an HTTP status, a
// printed line) and the text a person reads. A failure that came from the Runtime also keeps
// the Runtime's error itself, so its own kind (a store failure and its code, a missing
// project, an attempt not in escrow, ...) is not lost on the way up.
struct ServiceError {
  enum class Kind {
    kInvalid,      // the request cannot be carried out as asked
    kNotFound,     // what it names does not exist
    kForbidden,    // a switch or gate refuses it
    kConflict,     // what it names has gone too far for it (a hold already written on GitHub)
    kUnavailable,  // the store or a peer cannot answer now
    kInternal,     // a failure of the gateway's own records
  };
  Kind kind = Kind::kInvalid;
  std::string message;
  std::optional<govern::RuntimeError> cause = std::nullopt;  // set by `from`

  static ServiceError invalid(std::string text) { return {Kind::kInvalid, std::move(text)}; }
  static ServiceError not_found(std::string text) { return {Kind::kNotFound, std::move(text)}; }
  static ServiceError forbidden(std::string text) { return {Kind::kForbidden, std::move(text)}; }
  static ServiceError conflict(std::string text) { return {Kind::kConflict, std::move(text)}; }
  static ServiceError unavailable(std::string text) {
    return {Kind::kUnavailable, std::move(text)};
  }
  static ServiceError internal(std::string text) { return {Kind::kInternal, std::move(text)}; }
  // A Runtime error: its display text, the error itself as `cause`, and `kind` the answer the
  // use case gives it. Routes answer a Runtime error as a refusal (invalid) unless they name
  // another answer for it, whatever the Runtime's own kind; but a store that cannot serve (store
  // kinds unavailable, damaged, storage: unreachable, a damaged file, a full, read-only or
  // failing disk) is unavailable, whatever answer the route names.
  static ServiceError from(const govern::RuntimeError& error, Kind kind = Kind::kInvalid);
};

template <class T>
using ServiceResult = std::expected<T, ServiceError>;

// Ids and keys the caller chose, each refused (invalid) when it holds U+0000, on either store.
// `name` is the request's name for it.
struct NamedKey {
  std::string_view name;
  std::string_view value;
};
ServiceResult<void> check_keys(std::initializer_list<NamedKey> keys);

}  // namespace quor::service
