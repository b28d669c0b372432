#include "workspace/scan.h"

#include "util/utf8.h"
#include "workspace/files.h"
#include "workspace/ignore.h"
#include "workspace/paths.h"

namespace quor::workspace {
namespace {

struct Walk {
  std::string root;
  size_t limit;
  std::vector<std::string>& files;
  bool& truncated;
  AncestorChain ancestors;

  bool full() {
    if (truncated || files.size() >= limit) truncated = true;
    return truncated;
  }

  // `relative` is the folder below the root ("" for the root itself).
  void collect(const std::string& relative) {
    if (full()) return;
    const auto names = list_directory(join_path(root, relative));
    if (!names) return;
    for (const std::string& name : *names) {
      if (full()) return;
      const std::string entry = join_path(relative, name);
      if (is_ignored_workspace_path(entry)) continue;
      const std::string path = join_path(root, entry);
      // A link is an entry as git stores it, whatever it leads to: nothing is listed through
      // it, so every file is listed once, by its own name, and nothing outside is read.
      if (is_link(path)) {
        files.push_back(util::sanitize_utf8(entry));
        continue;
      }
      const auto info = stat_path(path);
      if (!info) continue;
      if (info->kind == FileKind::kDirectory) {
        if (ancestors.contains(*info)) continue;
        ancestors.push(*info);
        collect(entry);
        ancestors.pop();
      } else if (info->kind == FileKind::kRegular) {
        files.push_back(util::sanitize_utf8(entry));
      }
    }
  }
};

}  // namespace

void collect_workspace_files(std::string_view folder, std::vector<std::string>& files,
                             bool& truncated, size_t limit) {
  Walk walk{std::string(folder), limit, files, truncated, {}};
  if (const auto root = stat_path(walk.root)) walk.ancestors.push(*root);
  walk.collect("");
}

govern::ClassificationSummary scan_workspace(std::string_view folder) {
  std::vector<std::string> files;
  bool truncated = false;
  collect_workspace_files(folder, files, truncated);
  govern::ClassificationSummary summary = govern::summarize_classification(std::move(files));
  summary.truncated = truncated;
  return summary;
}

}  // namespace quor::workspace
