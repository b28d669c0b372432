#pragma once

#include <string>
#include <string_view>

namespace quor::util {

// Appends `text` quoted as diagnostic output shows texts: \" \\ \n \r \t \0, and \u{..}
// (lowercase hex) for control, invisible format and combining characters; ill-formed UTF-8 is
// shown as U+FFFD.
void append_debug_string(std::string& out, std::string_view text);

// `text` as it is when it reads plainly on a line (not empty, no space, no white space at either
// end, nothing that append_debug_string would escape); else its quoted debug form.
std::string plain_or_debug_string(std::string_view text);

}  // namespace quor::util
