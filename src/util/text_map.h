#pragma once

// A map keyed by text that is looked up by a view of the text, without copying it into a key.

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quor::util {

struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

}  // namespace quor::util
