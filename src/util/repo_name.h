#pragma once

#include <string_view>

namespace quor::util {

// One half of a repository's "owner/name": matches [A-Za-z0-9._-]+ (the characters GitHub
// allows there) and is neither "." nor "..", so it is safe as a URL path segment and as a
// folder name.
bool is_safe_repo_part(std::string_view text);

}  // namespace quor::util
