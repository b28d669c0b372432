#pragma once

#include <string>
#include <string_view>

namespace quor::util {

// Every byte but A-Z, a-z, 0-9 and "-", ".", "_", "~" as "%" and two upper-case hex digits.
std::string percent_encode(std::string_view text);

}  // namespace quor::util
