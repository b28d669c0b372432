#pragma once

#include <string>
#include <string_view>

#include "util/ascii.h"
#include "util/unicode.h"
#include "util/utf8.h"

// Byte-level text helpers shared by the classifiers. Classification lower-cases in ASCII only
// ("A" to "Z"; every other byte, including every byte of non-ASCII text, stays) and trims
// Unicode white space (the White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
namespace quor::govern {

using util::ascii_lower;
using util::ascii_lower_copy;
using util::ascii_lower_in_place;

// The Unicode helpers are shared with the rest of the code base.
using util::decode_utf8;
using util::is_blank;
using util::is_unicode_white_space;
inline std::string_view trim_white_space(std::string_view text) { return util::trim_unicode(text); }

inline bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

}  // namespace quor::govern
