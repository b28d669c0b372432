#include "workspace/hard_links.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "govern/path_classify.h"
#include "records/enums.h"
#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/paths.h"

namespace quor::workspace {
namespace {

struct FileKey {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  size_t operator()(const FileKey& key) const {
    return std::hash<uint64_t>()(static_cast<uint64_t>(key.inode) * 0x9E3779B97F4A7C15ull ^
                                 static_cast<uint64_t>(key.device));
  }
};

// What stat (links followed) says of a path, enough to tell that it changed; all zero when it
// cannot be read.
struct Stamp {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  bool operator==(const Stamp&) const = default;
};

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

Stamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return {};
  return {st.st_dev, st.st_ino, st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

// The regular file `path` names itself (not through a link at its end); none for anything else.
std::optional<FileKey> regular_file(const std::string& path) {
  const auto info = lstat_path(path);
  if (!info || info->kind != FileKind::kRegular) return std::nullopt;
  return FileKey{info->device, info->inode};
}

// The notices asked of a folder: an entry added, removed or moved in or out, and the folder
// itself moved or removed. Writes to its files change no name and are not asked for.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                   IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// git writes its index to a lock file beside it and moves that over it.
constexpr uint32_t kIndexEvents = kFolderEvents | IN_CLOSE_WRITE;

// git's index file of `folder` (absolute, or relative to `root`); none when git cannot tell.
std::optional<std::string> index_file(std::string_view folder, const std::string& root) {
  GitOutput git = run_git(folder, {"rev-parse", "--git-path", "index"});
  if (!git.success) return std::nullopt;
  std::string path = std::move(git.out);
  while (path.ends_with('\n') || path.ends_with('\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  return path.starts_with('/') ? path : join_path(root, path);
}

// git's tracked names, at most kMaxTrackedNamesLooked of them.
std::optional<std::vector<std::string>> tracked_names(std::string_view folder) {
  auto tracked = git_tracked_files(folder);
  if (tracked && tracked->size() > kMaxTrackedNamesLooked) {
    tracked->resize(kMaxTrackedNamesLooked);
  }
  return tracked;
}

// Whether a file at `path` (relative to the folder) is governed by its own name: the classifier
// puts it in a class that rooms guard apart from ordinary writes (workflows, connector and hook
// settings, secrets, access rules, deployment, dependencies). Such a file is known among the
// names even when git does not track it.
bool governed_path(std::string_view path) {
  using records::ActionClass;
  switch (govern::classify_path(path).value()) {
    case ActionClass::kModifyGithubActions:
    case ActionClass::kConnectorConfig:
    case ActionClass::kSecretChange:
    case ActionClass::kIamChange:
    case ActionClass::kDeploy:
    case ActionClass::kDependencyChange:
      return true;
    default:
      return false;
  }
}

// Folders where governed files live by convention, looked at whether or not git tracks a file
// in them.
constexpr std::string_view kGovernedFolders[] = {".claude", ".cursor", ".github/workflows"};

}  // namespace

// The tracked names of one index version, with the file each names as last looked at, and the
// notices of the folders that hold them.
class TrackedNames::Index {
 public:
  // Lists the tracked names of `folder` and looks at each; none when git cannot tell.
  static std::unique_ptr<Index> build(std::string_view folder, const std::string& root) {
    auto index = std::unique_ptr<Index>(new Index(root));
    auto path = index_file(folder, root);
    if (!path) return nullptr;
    index->index_path_ = std::move(*path);
    index->events_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (index->events_ >= 0) {
      // Asked before the index is read, so that a change after the read is noticed.
      index->index_name_ = std::string(final_component(index->index_path_));
      index->index_watch_ = ::inotify_add_watch(
          index->events_, parent_path(index->index_path_).c_str(), kIndexEvents);
    }
    index->kept_ = index->index_watch_ >= 0;
    index->index_stamp_ = stamp_of(index->index_path_);
    index->root_stamp_ = stamp_of(root);
    auto tracked = tracked_names(folder);
    if (!tracked) return nullptr;
    index->set_names(std::move(*tracked));
    index->look_again_below(0);
    return index;
  }

  ~Index() {
    if (events_ >= 0) ::close(events_);
  }
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  // Whether the names may be kept for later searches (notices are had).
  bool kept() const { return kept_; }

  // Brings the names up to date with what changed since the last search, as the notices tell.
  // False when they cannot be: the folder itself moved, notices were lost, or the index changed
  // in the names it lists; the names must then be listed again.
  bool catch_up(std::string_view folder) {
    if (!kept_) return false;
    const Stamp root = stamp_of(root_);
    if (root.inode != root_stamp_.inode || root.device != root_stamp_.device) return false;
    std::vector<size_t> moved;                          // folders whose entries themselves changed
    std::vector<std::pair<size_t, std::string>> named;  // an entry of a folder changed
    bool index_written = false;
    alignas(inotify_event) char buffer[16 * 1024];
    while (true) {
      const ssize_t got = ::read(events_, buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && errno == EAGAIN) break;
      if (got <= 0) return false;
      for (const char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        at += sizeof(inotify_event) + event->len;
        if (event->mask & IN_Q_OVERFLOW) return false;
        // The name is padded with NULs within its length.
        const std::string_view name = event->len > 0 ? std::string_view(event->name) : "";
        if (event->wd == index_watch_) {
          if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) return false;
          if (name == index_name_) index_written = true;
          continue;
        }
        const auto found = folder_of_.find(event->wd);
        if (found == folder_of_.end()) continue;  // a watch given up
        const size_t folder_id = found->second;
        if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) {
          moved.push_back(folder_id);
          continue;
        }
        if (event->mask & IN_ISDIR) {
          if (const auto child = child_named(folder_id, name)) moved.push_back(*child);
        }
        named.emplace_back(folder_id, std::string(name));
      }
    }
    if (index_written) {
      // Rewritten as often for the times it keeps as for the names it lists.
      const Stamp stamp = stamp_of(index_path_);
      auto tracked = tracked_names(folder);
      if (!tracked || tracked->size() != tracked_count_ ||
          !std::equal(tracked->begin(), tracked->end(), names_.begin())) {
        return false;
      }
      index_stamp_ = stamp;
    } else if (stamp_of(index_path_) != index_stamp_) {
      return false;
    }
    std::unordered_set<size_t> done;
    std::sort(moved.begin(), moved.end());
    for (const size_t folder_id : moved) {
      if (!done.contains(folder_id)) look_again_below(folder_id, &done);
    }
    for (const auto& [folder_id, name] : named) {
      if (!done.contains(folder_id)) look_again_at(folder_id, name, true);
    }
    return kept_;
  }

  // One name of each file that had more than one name when last looked at, sorted.
  std::vector<std::string> linked_names() const {
    std::unordered_map<FileKey, std::string_view, FileKeyHash> first;
    for (const uint32_t name : linked_) {
      const std::string_view text = names_[name];
      auto [at, fresh] = first.try_emplace(*files_[name], text);
      if (!fresh && text < at->second) at->second = text;
    }
    std::vector<std::string> names;
    for (const auto& [key, name] : first) names.emplace_back(name);
    std::sort(names.begin(), names.end());
    return names;
  }

  // The names that named `key` when last looked at, each with whether git tracks it.
  template <class Visit>
  void for_each_name_of(const FileKey& key, const Visit& visit) const {
    auto [first, last] = by_file_.equal_range(key);
    for (auto it = first; it != last; ++it) visit(names_[it->second], it->second < tracked_count_);
  }

 private:
  // A folder that holds tracked names, or holds such a folder.
  struct Folder {
    std::string path;  // relative to the root; "" for the root
    size_t parent = 0;
    std::vector<size_t> children;
    std::vector<uint32_t> names;  // in the order of their last components
    bool usable = false;          // a folder now, and so is every folder above it
    int watch = -1;
  };

  explicit Index(std::string root) : root_(std::move(root)) {}

  // Sets the tracked names and the folders that hold them, each folder after the one above it,
  // and the folders governed files live in by convention.
  void set_names(std::vector<std::string> tracked) {
    names_ = std::move(tracked);
    tracked_count_ = names_.size();
    files_.assign(names_.size(), std::nullopt);
    folders_.assign(1, Folder{});
    std::unordered_map<std::string, size_t> ids{{"", 0}};
    std::function<size_t(const std::string&)> folder_id = [&](const std::string& path) {
      if (const auto found = ids.find(path); found != ids.end()) return found->second;
      const size_t slash = path.rfind('/');
      const size_t parent = folder_id(slash == std::string::npos ? "" : path.substr(0, slash));
      folders_.push_back(Folder{path, parent, {}, {}, false, -1});
      folders_[parent].children.push_back(folders_.size() - 1);
      ids.emplace(path, folders_.size() - 1);
      return folders_.size() - 1;
    };
    for (uint32_t i = 0; i < names_.size(); ++i) {
      const size_t slash = names_[i].rfind('/');
      const size_t folder = folder_id(slash == std::string::npos ? "" : names_[i].substr(0, slash));
      folders_[folder].names.push_back(i);
    }
    for (const std::string_view governed : kGovernedFolders) folder_id(std::string(governed));
    for (Folder& folder : folders_) {
      std::sort(folder.names.begin(), folder.names.end(),
                [&](uint32_t a, uint32_t b) { return last_component(a) < last_component(b); });
    }
  }

  std::string_view last_component(uint32_t name) const {
    const std::string_view path = names_[name];
    return path.substr(path.rfind('/') + 1);  // npos + 1 == 0
  }

  std::optional<size_t> child_named(size_t folder_id, std::string_view name) const {
    for (const size_t child : folders_[folder_id].children) {
      const std::string_view path = folders_[child].path;
      if (path.substr(path.rfind('/') + 1) == name) return child;
    }
    return std::nullopt;
  }

  void set_file(uint32_t name, std::optional<FileKey> now) {
    std::optional<FileKey>& was = files_[name];
    if (was == now) return;
    if (was) {
      auto [first, last] = by_file_.equal_range(*was);
      for (auto it = first; it != last; ++it) {
        if (it->second == name) {
          by_file_.erase(it);
          break;
        }
      }
    }
    if (now) by_file_.emplace(*now, name);
    was = now;
  }

  void look_at_name(uint32_t name, bool usable) {
    const auto info = usable ? lstat_path(join_path(root_, names_[name])) : std::nullopt;
    const bool regular = info && info->kind == FileKind::kRegular;
    set_file(name, regular ? std::optional(FileKey{info->device, info->inode}) : std::nullopt);
    if (regular && info->names > 1) {
      linked_.insert(name);
    } else {
      linked_.erase(name);
    }
  }

  // Where names of `folder` whose last component is `name` begin among its names.
  std::vector<uint32_t>::iterator first_named(Folder& folder, std::string_view name) {
    return std::lower_bound(
        folder.names.begin(), folder.names.end(), name,
        [&](uint32_t id, std::string_view n) { return last_component(id) < n; });
  }

  // Looks again at the names of `folder_id` whose last component is `name` (all for ""). With
  // `found`, an entry of that name that is no name yet becomes one when it is a governed file.
  void look_again_at(size_t folder_id, std::string_view name, bool found = false) {
    Folder& folder = folders_[folder_id];
    if (name.empty()) {
      for (const uint32_t id : folder.names) look_at_name(id, folder.usable);
      return;
    }
    auto first = first_named(folder, name);
    if (found && (first == folder.names.end() || last_component(*first) != name)) {
      add_governed(folder_id, name);
      return;
    }
    for (; first != folder.names.end() && last_component(*first) == name; ++first) {
      look_at_name(*first, folder.usable);
    }
  }

  // Adds the entry `name` of the folder `folder_id` as an untracked name, when the folder is
  // usable, its path is governed, it is a regular file now and the bound allows it.
  void add_governed(size_t folder_id, std::string_view name) {
    Folder& folder = folders_[folder_id];
    if (!folder.usable || names_.size() - tracked_count_ >= kMaxTrackedNamesLooked) return;
    std::string path =
        folder.path.empty() ? std::string(name) : folder.path + "/" + std::string(name);
    if (!governed_path(path)) return;
    const std::optional<FileKey> file = regular_file(join_path(root_, path));
    if (!file) return;
    const auto id = static_cast<uint32_t>(names_.size());
    names_.push_back(std::move(path));
    files_.emplace_back();
    folder.names.insert(first_named(folder, name), id);
    set_file(id, file);
  }

  // Adds the governed files of the folder `folder_id` (usable) that are no names yet. Reads its
  // entries only; nothing below them.
  void add_governed_entries(size_t folder_id, const std::string& path) {
    DIR* dir = ::opendir(path.c_str());
    if (!dir) return;
    std::vector<std::string> entries;
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
      entries.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    // Both in the order of their last components: one walk finds the entries that are no names.
    std::sort(entries.begin(), entries.end());
    std::vector<std::string_view> fresh;
    const std::vector<uint32_t>& names = folders_[folder_id].names;
    auto name = names.begin();
    for (const std::string& entry : entries) {
      while (name != names.end() && last_component(*name) < entry) ++name;
      if (name == names.end() || last_component(*name) != entry) fresh.push_back(entry);
    }
    for (const std::string_view entry : fresh) add_governed(folder_id, entry);
  }

  // Looks again at `top` and everything below it: whether each is a folder, its notices, its
  // names. The notices are asked before the names are looked at, so that a change after the look
  // is noticed.
  void look_again_below(size_t top, std::unordered_set<size_t>* done = nullptr) {
    std::vector<size_t> pending = {top};
    while (!pending.empty()) {
      const size_t id = pending.back();
      pending.pop_back();
      if (done) done->insert(id);
      Folder& folder = folders_[id];
      const std::string path = id == 0 ? root_ : join_path(root_, folder.path);
      bool usable = false;
      if (id == 0 || folders_[folder.parent].usable) {
        const auto info = id == 0 ? stat_path(path) : lstat_path(path);
        usable = info && info->kind == FileKind::kDirectory;
      }
      int watch = -1;
      if (usable && events_ >= 0) {
        // Not through a link: a path below a link names no tracked file.
        watch = ::inotify_add_watch(events_, path.c_str(),
                                    kFolderEvents | (id == 0 ? 0 : IN_DONT_FOLLOW));
        if (watch < 0 && (errno == ENOSPC || errno == ENOMEM)) kept_ = false;
        // Gone or no folder since it was looked at: its parent's notice tells of it.
        if (watch < 0 && errno != ENOSPC && errno != ENOMEM) usable = false;
      }
      if (folder.watch >= 0 && folder.watch != watch) {
        ::inotify_rm_watch(events_, folder.watch);
        folder_of_.erase(folder.watch);
      }
      if (watch >= 0) {
        // Two folders that are one (a mount of one in the other) would share notices.
        const auto [at, fresh] = folder_of_.emplace(watch, id);
        if (!fresh && at->second != id) kept_ = false;
      }
      folder.watch = watch;
      folder.usable = usable;
      for (const uint32_t name : folder.names) look_at_name(name, usable);
      if (usable) add_governed_entries(id, path);
      pending.insert(pending.end(), folder.children.rbegin(), folder.children.rend());
    }
  }

  std::string root_;
  std::string index_path_;
  std::string index_name_;
  Stamp index_stamp_;
  Stamp root_stamp_;
  int events_ = -1;  // the inotify instance, owned
  int index_watch_ = -1;
  bool kept_ = false;
  // As ls-files gives them, then the governed untracked names found (tracked_count_ on).
  std::vector<std::string> names_;
  size_t tracked_count_ = 0;
  std::vector<std::optional<FileKey>> files_;  // what each name is now, when a regular file
  std::vector<Folder> folders_;                // [0] the root
  std::unordered_multimap<FileKey, uint32_t, FileKeyHash> by_file_;
  std::unordered_map<int, size_t> folder_of_;  // watch -> folder
  std::unordered_set<uint32_t> linked_;        // names of files with more than one name
};

TrackedNames::TrackedNames(std::string_view folder)
    : folder_(folder), root_(absolute_path(folder)) {}

TrackedNames::~TrackedNames() = default;

std::vector<std::string> TrackedNames::other_names(const std::vector<std::string>& names,
                                                   std::vector<std::string>* untracked) const {
  const std::set<std::string> given(names.begin(), names.end());
  std::vector<std::pair<dev_t, ino_t>> wanted;
  for (const std::string& name : given) {
    if (below_non_folder(root_, name)) continue;
    const auto info = lstat_path(join_path(root_, name));
    if (!info || info->kind != FileKind::kRegular || info->names < 2) continue;
    const std::pair<dev_t, ino_t> key{info->device, info->inode};
    if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) wanted.push_back(key);
  }
  if (wanted.empty()) return {};
  return names_of_files(wanted, given, untracked);
}

std::vector<std::string> TrackedNames::linked_names() const {
  std::lock_guard lock(mutex_);
  if (index_ && !index_->catch_up(folder_)) index_.reset();
  if (!index_) index_ = Index::build(folder_, root_);
  if (!index_) return {};
  std::vector<std::string> names = index_->linked_names();
  if (!index_->kept()) index_.reset();
  return names;
}

std::vector<std::string> TrackedNames::names_of(dev_t device, ino_t inode) const {
  return names_of_files({{device, inode}}, {});
}

std::vector<std::string> TrackedNames::names_of_files(
    const std::vector<std::pair<dev_t, ino_t>>& files, const std::set<std::string>& given,
    std::vector<std::string>* untracked) const {
  std::vector<std::string> found;
  std::lock_guard lock(mutex_);
  if (index_ && !index_->catch_up(folder_)) index_.reset();
  if (!index_) index_ = Index::build(folder_, root_);
  if (!index_) return found;
  for (const auto& [device, inode] : files) {
    const FileKey key{device, inode};
    index_->for_each_name_of(key, [&](const std::string& name, bool tracked) {
      // Looked at once more: what changed since is not a name of it.
      if (!given.contains(name) && regular_file(join_path(root_, name)) == key) {
        found.push_back(name);
        if (!tracked && untracked) untracked->push_back(name);
      }
    });
  }
  // Without notices the names cannot be kept: they are listed again at the next search.
  if (!index_->kept()) index_.reset();
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  if (untracked) {
    std::sort(untracked->begin(), untracked->end());
    untracked->erase(std::unique(untracked->begin(), untracked->end()), untracked->end());
  }
  return found;
}

}  // namespace quor::workspace
