/*
 * Defines the codec's non-template helpers: debug quoting of texts, and the message of a tracked
 * read failure.
 */
#include "records/codec.h"

#include "util/debug_text.h"

namespace quor::records {

void append_debug_text(std::string& out, std::string_view text) {
  util::append_debug_string(out, text);
}

std::string TrackedJsonError::to_string() const {
  if (path_is_silent(path)) return error.to_string();
  return path_text(path) + ": " + error.to_string();
}

}  // namespace quor::records
