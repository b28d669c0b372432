/*
 * Accepts a non-empty text of ASCII letters, digits, '.', '_' and '-' other than "." and "..".
 */
#include "util/repo_name.h"

namespace quor::util {

bool is_safe_repo_part(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  for (const char c : text) {
    // Bytes of 0x80 and above fall outside every range here and are refused.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace quor::util
