#pragma once

#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/error_code.h"

namespace quor::store {

using util::ErrorCode;

// A store failure: its kind and the text operators read (the engine's or client's message,
// the JSON reader's text for a stored record that does not read, or the store's own texts).
struct Error {
  ErrorCode code;
  std::string message;

  // Every failure names its kind: callers decide on the kind (a damaged file latches the
  // store; an unreadable row is skipped and named), never on the text.
  Error(ErrorCode kind, std::string text) : code(kind), message(std::move(text)) {}
};

template <class T>
using Result = std::expected<T, Error>;

// The failure of work undone with an earlier write of its transaction that the database
// refused late (PostgresConnection::undo_following_on_failure); its caller runs it again.
inline constexpr std::string_view kUndoneText =
    "undone with an earlier write of its transaction that the database refused";
inline Error undone_error() { return Error(ErrorCode::kIo, std::string(kUndoneText)); }

// The failure of a transaction whose move of the receipt chain's head found the head moved
// since this gateway read it (Store::move_chain_head): another gateway appended to the chain.
// Nothing of the transaction is stored.
inline constexpr std::string_view kChainHeadMovedText =
    "another gateway appended to the receipt chain since this one read its head; nothing was "
    "stored";
inline Error chain_head_moved_error() {
  return Error(ErrorCode::kUnavailable, std::string(kChainHeadMovedText));
}

// A read of one row that met a row it cannot read (`cause` of kind corrupt; other failures pass
// unchanged): the error names the row by its key and table, with the reason ("unreadable row KEY
// in `TABLE`: REASON"), and the line is printed once per process on standard error, so that an
// operator can find and repair it.
Error named_row_error(std::string_view table, std::string_view key, Error cause);

// The records of a list, and the keys of the rows that did not read (skipped, never dropping
// the rest of the list). For the lanes table the key is "skill_id/action_class".
template <class T>
struct Rows {
  std::vector<T> records;
  std::vector<std::string> unreadable;
};

// Receives one stored row (its key and its text) in place: the views are valid only during the
// call.
using RowVisitor = std::function<void(std::string_view key, std::string_view json)>;

// Receives the columns of one row in place (a NULL as an empty text): valid only during the call.
using ColumnsVisitor = std::function<void(std::span<const std::string_view> columns)>;

}  // namespace quor::store
