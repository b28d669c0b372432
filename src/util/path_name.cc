/*
 * Walks every '/'-separated component and keeps the last non-empty one other than "."; a last
 * component of ".." gives nothing.
 */
#include "util/path_name.h"

namespace quor::util {

std::optional<std::string_view> last_path_name(std::string_view path) {
  std::optional<std::string_view> last;
  size_t start = 0;
  // The `<=` lets a trailing '/' or an empty path yield one last empty component. For example,
  // "a/.." ends with last == "..", which gives nullopt.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") last = component;
    start = end + 1;
  }
  if (last == "..") return std::nullopt;
  return last;
}

}  // namespace quor::util
