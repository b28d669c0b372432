#include "records/codec.h"

namespace quor::records {

void append_debug_text(std::string& out, std::string_view text) {
  // Same escaping as the reader's descriptions of unexpected strings.
  std::string described = describe_unexpected(Json(std::string(text)));
  out.append(described, std::string_view("string ").size());
}

std::string TrackedJsonError::to_string() const {
  if (path_is_silent(path)) return error.to_string();
  return path_text(path) + ": " + error.to_string();
}

}  // namespace quor::records
