#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quor::runtime {

// Whether the state returned by GitHub's OAuth callback answers the pending flow: a state is
// stored, it is not empty, and `given` equals it byte for byte. The bytes are compared in
// constant time (only the length can be learnt from the timing), so a caller cannot guess the
// stored value one byte at a time.
bool oauth_state_matches(const std::optional<std::string>& stored, std::string_view given);

}  // namespace quor::runtime
