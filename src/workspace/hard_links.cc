#include "workspace/hard_links.h"

#include <algorithm>
#include <set>

#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/paths.h"

namespace quor::workspace {
namespace {

// One file with more than one name, and how many of its names are neither given nor found yet.
struct Wanted {
  FileInfo file;
  nlink_t unfound = 0;
};

bool same_file(const FileInfo& a, const FileInfo& b) {
  return a.device == b.device && a.inode == b.inode;
}

}  // namespace

std::vector<std::string> tracked_other_names(std::string_view folder,
                                             const std::vector<std::string>& names) {
  const std::string root(folder);
  const std::set<std::string> given(names.begin(), names.end());
  std::vector<Wanted> wanted;
  for (const std::string& name : given) {
    if (below_non_folder(root, name)) continue;
    const auto info = lstat_path(join_path(root, name));
    if (!info || info->kind != FileKind::kRegular || info->names < 2) continue;
    auto known = std::find_if(wanted.begin(), wanted.end(),
                              [&](const Wanted& w) { return same_file(w.file, *info); });
    if (known == wanted.end()) known = wanted.insert(wanted.end(), Wanted{*info, info->names});
    if (known->unfound > 0) --known->unfound;  // this name is one of them
  }
  std::vector<std::string> found;
  if (wanted.empty()) return found;
  const auto tracked = git_tracked_files(folder);
  if (!tracked) return found;
  const auto all_found = [&] {
    return std::all_of(wanted.begin(), wanted.end(),
                       [](const Wanted& w) { return w.unfound == 0; });
  };
  size_t looked = 0;
  for (const std::string& name : *tracked) {
    if (all_found() || looked == kMaxTrackedNamesLooked) break;
    ++looked;
    if (given.contains(name)) continue;
    const auto info = lstat_path(join_path(root, name));
    if (!info || info->kind != FileKind::kRegular || info->names < 2) continue;
    const auto match = std::find_if(wanted.begin(), wanted.end(),
                                    [&](const Wanted& w) { return same_file(w.file, *info); });
    // Through a folder link the same file is reached under a name git does not give it.
    if (match == wanted.end() || below_non_folder(root, name)) continue;
    found.push_back(name);
    if (match->unfound > 0) --match->unfound;
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace quor::workspace
