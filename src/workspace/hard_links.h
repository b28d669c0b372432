#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// A file with more than one name (hard links) is one file whatever name it is changed through:
// a workflow linked as docs/notes.md and appended to there is a changed workflow. These are
// the other names git tracks for such a file in a folder.
namespace quor::workspace {

// At most this many tracked names are looked at (one lstat each) per search, so that a very
// large repository bounds the cost; a name beyond them is not found.
inline constexpr size_t kMaxTrackedNamesLooked = 200'000;

// For each of `names` (relative to `folder`, bytes as on disk, as git names them) that is a
// regular file with more than one name now, the other names git tracks for the same file (same
// device and inode) in the folder, sorted and unique, none of `names` among them. A tracked name
// below a link or a file is no name of it (git never looks through a link). Costs nothing
// unless a file has more than one name: then one "ls-files" of the whole folder and an lstat
// per tracked name, until every other name of those files is found. Links are never followed.
std::vector<std::string> tracked_other_names(std::string_view folder,
                                             const std::vector<std::string>& names);

}  // namespace quor::workspace
