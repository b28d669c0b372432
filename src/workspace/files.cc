#include "workspace/files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <string_view>

namespace quor::workspace {

std::optional<FileInfo> stat_path(const std::string& path) {
  struct stat st {};
  // An empty path names the current directory here, as it does for the programs we run.
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return std::nullopt;
  FileInfo info;
  info.kind = S_ISDIR(st.st_mode)   ? FileKind::kDirectory
              : S_ISREG(st.st_mode) ? FileKind::kRegular
                                    : FileKind::kOther;
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

bool is_directory(const std::string& path) {
  const auto info = stat_path(path);
  return info && info->kind == FileKind::kDirectory;
}

std::optional<std::vector<std::string>> list_directory(const std::string& path) {
  DIR* dir = ::opendir(path.empty() ? "." : path.c_str());
  if (!dir) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

bool AncestorChain::contains(const FileInfo& info) const {
  for (const FileInfo& ancestor : chain_) {
    if (ancestor.device == info.device && ancestor.inode == info.inode) return true;
  }
  return false;
}

}  // namespace quor::workspace
