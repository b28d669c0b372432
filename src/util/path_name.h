#pragma once

#include <optional>
#include <string_view>

namespace quor::util {

// The last component of `path` when it is a normal name. Only '/' separates; empty and "."
// components are passed over, so "src/a.rs", "src//a.rs", "src/a.rs/" and "src/a.rs/." all name
// "a.rs". A path ending in "..", and "", "." or "/", have none.
std::optional<std::string_view> last_path_name(std::string_view path);

}  // namespace quor::util
