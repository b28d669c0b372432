#include "util/debug_text.h"

#include "util/unicode.h"
#include "util/utf8.h"

namespace quor::util {
namespace {

// Characters a debug string shows as \u{..}: controls, and invisible format and combining
// characters that would otherwise change how the surrounding text reads.
bool needs_unicode_escape(char32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0xFEFF) return true;
  if (cp >= 0x300 && cp <= 0x36F) return true;    // combining diacritical marks
  if (cp >= 0x200B && cp <= 0x200F) return true;  // zero-width and direction marks
  if (cp >= 0x2028 && cp <= 0x202E) return true;  // separators and embeddings
  if (cp >= 0x2060 && cp <= 0x2064) return true;  // word joiner and invisible operators
  return false;
}

// "\u{" + lowercase hex without leading zeros + "}".
void append_unicode_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\u{";
  int shift = 20;
  while (shift > 0 && ((cp >> shift) & 0xF) == 0) shift -= 4;
  for (; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  out += '}';
}

}  // namespace

void append_debug_string(std::string& out, std::string_view text) {
  out += '"';
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t len = utf8_sequence_length(text, pos);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      pos += utf8_maximal_subpart(text, pos);
      continue;
    }
    const char32_t cp = decode_utf8(text, pos, len);
    switch (cp) {
      case U'\0':
        out += "\\0";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      default:
        if (needs_unicode_escape(cp)) {
          append_unicode_escape(out, cp);
        } else {
          out.append(text.substr(pos, len));
        }
    }
    pos += len;
  }
  out += '"';
}

std::string plain_or_debug_string(std::string_view text) {
  std::string quoted;
  append_debug_string(quoted, text);
  const bool plain = !text.empty() && text.find(' ') == std::string_view::npos &&
                     trim_unicode(text).size() == text.size() && quoted.size() == text.size() + 2;
  return plain ? std::string(text) : quoted;
}

}  // namespace quor::util
