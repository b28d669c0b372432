#include "service/hook_files.h"

#include <algorithm>
#include <map>
#include <optional>

#include "govern/tool_input.h"
#include "util/utf8.h"
#include "workspace/hard_links.h"

namespace quor::service {

HookFiles locate_hook_files(const workspace::DeclaredPaths& folder, canonical::Json& tool_input) {
  HookFiles files;
  const std::vector<std::string> declared = govern::tool_call_paths(tool_input);
  if (declared.empty()) return files;
  std::map<std::string, std::string> respelled;
  std::vector<std::string> linked;  // repository paths of files with more names, bytes for git
  for (const std::string& path : declared) {
    workspace::DeclaredPath found = folder.resolve(path);
    if (!found.repository_path) continue;
    // Records hold text: a link's target may hold bytes that are not UTF-8.
    if (found.respelled) respelled.emplace(path, util::sanitize_utf8(*found.respelled));
    files.repository_paths.push_back(util::sanitize_utf8(*found.repository_path));
    if (found.file && found.file->kind == workspace::FileKind::kRegular && found.file->names > 1) {
      linked.push_back(std::move(*found.repository_path));
    }
  }
  if (!respelled.empty()) {
    govern::respell_tool_call_paths(tool_input,
                                    [&](const std::string& text) -> std::optional<std::string> {
                                      const auto it = respelled.find(text);
                                      if (it == respelled.end()) return std::nullopt;
                                      return it->second;
                                    });
  }
  std::sort(files.repository_paths.begin(), files.repository_paths.end());
  files.repository_paths.erase(
      std::unique(files.repository_paths.begin(), files.repository_paths.end()),
      files.repository_paths.end());
  if (linked.empty()) return files;
  for (std::string& name : workspace::tracked_other_names(folder.folder(), linked)) {
    files.other_names.push_back(util::sanitize_utf8(name));
  }
  return files;
}

}  // namespace quor::service
