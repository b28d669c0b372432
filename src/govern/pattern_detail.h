#pragma once

#include <string>
#include <string_view>

#include "govern/pattern.h"

// The parts of the pattern engines that only their own source and the tests use. Product code
// includes govern/pattern.h.
namespace quor::govern {

// True when every byte is below 0x80.
bool is_ascii(std::string_view text);

// `text` served by the Unicode engine whatever it holds, so that the two engines can be compared
// on the same subject.
SearchText unicode_search_text(std::string_view text);

// The text actually compiled for a pattern text: \s and \b rewritten as described at
// CompiledPattern.
std::string engine_pattern_text(std::string_view text);

}  // namespace quor::govern
