#include "watch/registration.h"

#include <utility>

#include "workspace/ignore.h"
#include "workspace/paths.h"

namespace quor::watch {

FolderRegistration::FolderRegistration(AddWatch add, std::string root, const StopSignal& stop,
                                       const PrintLine& print)
    : add_(std::move(add)), root_(std::move(root)), stop_(stop), print_(print) {}

std::expected<void, std::string> FolderRegistration::register_all() {
  workspace::AncestorChain ancestors;
  if (auto refused = walk(root_, "", ancestors, nullptr)) {
    return std::unexpected(std::move(refused->text));
  }
  return {};
}

void FolderRegistration::register_again() {
  workspace::AncestorChain ancestors;
  if (auto refused = walk(root_, "", ancestors, nullptr, true)) report(*refused);
}

std::vector<std::string> FolderRegistration::register_new(const std::string& dir) {
  std::vector<std::string> found;
  const std::string relative = workspace::relative_path_bytes(root_, dir);
  if (relative.empty() || relative == dir || workspace::is_ignored_workspace_path(relative)) {
    return found;  // the root itself, or not below it, or ignored
  }
  if (workspace::is_link(dir)) return found;  // an entry of its own, seen by its own event
  // The folders from the root down to the new one's parent, so that one of them met again
  // below it (mounted there) is not walked again.
  workspace::AncestorChain ancestors;
  std::string above = root_;
  for (std::string_view component : workspace::path_components(relative)) {
    const auto info = workspace::stat_path(above);
    if (!info) return found;
    ancestors.push(*info);
    above = workspace::join_path(above, component);
  }
  const auto info = workspace::stat_path(dir);
  if (!info || info->kind != workspace::FileKind::kDirectory || ancestors.contains(*info)) {
    return found;
  }
  if (auto refused = walk(dir, relative, ancestors, &found)) report(*refused);
  return found;
}

std::optional<WatchRefusal> FolderRegistration::walk(const std::string& dir,
                                                     const std::string& relative,
                                                     workspace::AncestorChain& ancestors,
                                                     std::vector<std::string>* found,
                                                     bool enter_watched) {
  if (stop_.requested()) return std::nullopt;
  auto added = add_(dir);
  if (!added) return std::move(added.error());
  at_limit_ = false;
  // Watched under this name already, and so is what is below it (unless events were lost).
  if (!*added && !enter_watched) return std::nullopt;
  const auto names = workspace::list_directory(dir);
  if (!names) return std::nullopt;  // watched, not entered
  const auto self = workspace::stat_path(dir);
  if (!self) return std::nullopt;
  ancestors.push(*self);
  for (const std::string& name : *names) {
    const std::string entry = workspace::join_path(relative, name);
    if (workspace::is_ignored_workspace_path(entry)) continue;
    const std::string path = workspace::join_path(dir, name);
    // A link is an entry as git stores it, whatever it leads to: never a way into a folder, so
    // that every watched file has the one name git gives it.
    const bool link = workspace::is_link(path);
    const auto info = workspace::stat_path(path);
    if (!link && !info) continue;
    if (link || info->kind != workspace::FileKind::kDirectory) {
      if (found != nullptr) found->push_back(path);
      continue;
    }
    if (ancestors.contains(*info)) continue;
    if (auto refused = walk(path, entry, ancestors, found, enter_watched)) report(*refused);
  }
  ancestors.pop();
  return std::nullopt;
}

void FolderRegistration::report(const WatchRefusal& refusal) {
  if (refusal.limit) {
    if (at_limit_) return;
    at_limit_ = true;
    print_(Stream::kErr,
           "watch skipped: " + refusal.text + "; later folders are not watched either");
    return;
  }
  if (!skipped_.insert(refusal.text).second) return;
  print_(Stream::kErr, "watch skipped: " + refusal.text);
}

}  // namespace quor::watch
