#pragma once

#include <string>
#include <string_view>

// Ids and keys that callers choose name stored rows as plain text. PostgreSQL refuses U+0000 in
// text while SQLite keeps it, so an id or key holding it is refused before the store is reached,
// with the same text on both.
namespace quor::util {

inline bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// "<name> must not contain the NUL character (U+0000)".
inline std::string nul_refusal(std::string_view name) {
  return std::string(name) + " must not contain the NUL character (U+0000)";
}

}  // namespace quor::util
