/*
 * Builds one std::string from text and integer pieces, appending each in argument order through
 * the append_piece overloads and a fold over the comma operator.
 */
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>

namespace quor::explain {

namespace detail {
inline void append_piece(std::string& out, std::string_view text) { out.append(text); }
inline void append_piece(std::string& out, const char* text) { out.append(text); }
inline void append_piece(std::string& out, const std::string& text) { out.append(text); }
// char and bool are kept out of this decimal path, so a lone char or bool piece is never printed
// as a number.
template <std::integral T>
requires(!std::same_as<T, char> && !std::same_as<T, bool>) void append_piece(std::string& out,
                                                                             T value) {
  out.append(std::to_string(value));
}
}  // namespace detail

// The pieces one after another: texts as they are, integers in decimal.
template <class... Pieces>
std::string join_text(const Pieces&... pieces) {
  std::string out;
  (detail::append_piece(out, pieces), ...);
  return out;
}

}  // namespace quor::explain
