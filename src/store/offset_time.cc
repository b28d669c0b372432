/*
 * Rewrites the trailing Z of records::format_rfc3339's UTC text as +00:00 and leaves any other
 * text unchanged.
 */
#include "store/offset_time.h"

namespace quor::store {

std::string format_rfc3339_offset(const records::Timestamp& ts) {
  std::string text = records::format_rfc3339(ts);
  if (!text.empty() && text.back() == 'Z') {
    text.pop_back();
    text += "+00:00";
  }
  return text;
}

}  // namespace quor::store
