#pragma once

#include <string_view>

namespace quor::util {

// The Unicode White_Space property (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
bool is_unicode_white_space(char32_t code_point);

// `text` without Unicode white space at either end. Ill-formed UTF-8 counts as non-white, so
// trimming never cuts into a sequence.
std::string_view trim_unicode(std::string_view text);

// Empty, or only Unicode white space.
bool is_blank(std::string_view text);

}  // namespace quor::util
