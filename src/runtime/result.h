#pragma once

#include <expected>
#include <utility>

#include "govern/runtime_error.h"
#include "store/store.h"

namespace quor::runtime {

using govern::RuntimeError;

template <class T>
using RuntimeResult = std::expected<T, RuntimeError>;

// A store failure as the Runtime reports it: the store's text, with its kind.
inline RuntimeError from_store(const store::Error& error) {
  return RuntimeError::store(error.code, error.message);
}

// A store result as the Runtime reports it: the value, or the failure through from_store.
template <class T>
RuntimeResult<T> from_store_result(store::Result<T> result) {
  if (!result) return std::unexpected(from_store(result.error()));
  return std::move(*result);
}

// Runs `body` (returning RuntimeResult<T>) in one transaction on `store`: its rows are committed
// together or not at all, and a store failure is reported through from_store. Begun inside an
// open transaction it is a savepoint of that one (store::Store::begin_transaction).
template <class F>
auto in_transaction(store::Store& store, F&& body) {
  return store.transaction(std::forward<F>(body),
                           [](const store::Error& error) { return from_store(error); });
}

}  // namespace quor::runtime
