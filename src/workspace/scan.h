#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "govern/classification_summary.h"

// The files of a workspace folder and their classification, for the observation of the
// workspace project. Walks the file system: call it without the runtime lock.
namespace quor::workspace {

inline constexpr size_t kWorkspaceFileLimit = 20'000;

// Every regular file and every link below `folder` that is_ignored_workspace_path keeps, as
// text relative to `folder` (non-UTF-8 bytes as U+FFFD), classified by
// govern::summarize_classification; truncated when the walk met a further entry or folder after
// kWorkspaceFileLimit files. A link is listed by its own name, as git stores it, whatever it
// leads to, and never followed (`folder` itself may be one): each file has one name, and nothing
// outside `folder` is read. Ignored folders are not entered; unreadable folders and entries are
// passed over. Never fails.
govern::ClassificationSummary scan_workspace(std::string_view folder);

// The walk of scan_workspace, depth first in the order the system lists entries: appends the
// files below `folder` to `files` (at most `limit`) and sets `truncated` as described there.
void collect_workspace_files(std::string_view folder, std::vector<std::string>& files,
                             bool& truncated, size_t limit = kWorkspaceFileLimit);

}  // namespace quor::workspace
