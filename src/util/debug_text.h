#pragma once

#include <string>
#include <string_view>

namespace quor::util {

// Appends `text` quoted as diagnostic output shows texts: \" \\ \n \r \t \0, and \u{..}
// (lowercase hex) for control, invisible format and combining characters; ill-formed UTF-8 is
// shown as U+FFFD.
void append_debug_string(std::string& out, std::string_view text);

}  // namespace quor::util
