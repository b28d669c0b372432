#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/files.h"

// Capture canaries: files that a client outside the gateway drops into the watched folder and
// then asks the capture-health route about, to prove that the watch sees writes.
namespace quor::watch {

inline constexpr std::string_view kCanaryPrefix = ".quor-zolt-capture-canary-";

// The canary id of the first canary file among `paths`, in order: a path whose final component
// is UTF-8 beginning with kCanaryPrefix (the prefix alone included), that is a regular file
// (links followed, but not out of the watched folder: `bounds` holds it), and whose contents
// are UTF-8 text that is not blank. The id is that text trimmed. Files that cannot be read, or
// are not such text, are passed over.
std::optional<std::string> find_canary(const std::vector<std::string>& paths,
                                       const workspace::FolderBounds& bounds);

}  // namespace quor::watch
