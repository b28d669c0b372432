#include "workspace/hard_links.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>

#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/paths.h"

namespace quor::workspace {
namespace {

// What lstat (stat for the folder itself and git's index) says of a path, enough to tell that
// it changed: another file there, or the same one with new times or size.
struct Stamp {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;  // the S_IFMT bits
  off_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;

  bool operator==(const Stamp&) const = default;
  bool is_directory() const { return present && S_ISDIR(type); }
};

int64_t nanos(const timespec& t) { return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec; }

Stamp stamp_of(const std::string& path, bool follow) {
  struct stat st {};
  const char* name = path.empty() ? "." : path.c_str();
  if ((follow ? ::stat(name, &st) : ::lstat(name, &st)) != 0) return {};
  return {true,       st.st_dev,         st.st_ino,        static_cast<mode_t>(st.st_mode & S_IFMT),
          st.st_size, nanos(st.st_mtim), nanos(st.st_ctim)};
}

int64_t now_ns() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return nanos(t);
}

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

// The regular file `path` names itself (not through a link at its end); none for anything else.
std::optional<FileKey> regular_file(const std::string& path) {
  const auto info = lstat_path(path);
  if (!info || info->kind != FileKind::kRegular) return std::nullopt;
  return FileKey{info->device, info->inode};
}

// git's index file of `folder` (absolute, or relative to `root`); none when git cannot tell.
std::optional<std::string> index_file(std::string_view folder, const std::string& root) {
  GitOutput git = run_git(folder, {"rev-parse", "--git-path", "index"});
  if (!git.success) return std::nullopt;
  std::string path = std::move(git.out);
  while (path.ends_with('\n') || path.ends_with('\r')) path.pop_back();
  if (path.empty()) return std::nullopt;
  return path.starts_with('/') ? path : join_path(root, path);
}

}  // namespace

struct TrackedNames::Index {
  // A folder that holds tracked names, or holds such a folder.
  struct Folder {
    std::string path;  // relative to the root; "" for the root
    size_t parent = 0;
    Stamp stamp;
    bool usable = false;  // a folder now, and so is every folder above it
    bool racy = true;     // its times are too recent to tell a later change by
    std::vector<uint32_t> names;
  };

  std::string index_path;
  Stamp index_stamp;
  bool index_racy = true;
  std::vector<std::string> names;             // as ls-files gives them
  std::vector<std::optional<FileKey>> files;  // what each name is now, when a regular file
  std::vector<Folder> folders;                // each after the folder above it; [0] the root
  std::unordered_multimap<FileKey, uint32_t, FileKeyHash> by_file;

  // Sets the tracked names; every name is looked at by the next look_at_folders.
  void set_names(std::vector<std::string> tracked) {
    names = std::move(tracked);
    if (names.size() > kMaxTrackedNamesLooked) names.resize(kMaxTrackedNamesLooked);
    files.assign(names.size(), std::nullopt);
    by_file.clear();
    folders.clear();
    folders.push_back(Folder{});
    std::unordered_map<std::string, size_t> ids{{"", 0}};
    // The id of folder `path`, made with those above it when it is new.
    std::function<size_t(const std::string&)> folder_id = [&](const std::string& path) {
      if (const auto found = ids.find(path); found != ids.end()) return found->second;
      const size_t slash = path.rfind('/');
      const size_t parent = folder_id(slash == std::string::npos ? "" : path.substr(0, slash));
      folders.push_back(Folder{path, parent, {}, false, true, {}});
      ids.emplace(path, folders.size() - 1);
      return folders.size() - 1;
    };
    for (uint32_t i = 0; i < names.size(); ++i) {
      const size_t slash = names[i].rfind('/');
      const size_t folder = folder_id(slash == std::string::npos ? "" : names[i].substr(0, slash));
      folders[folder].names.push_back(i);
    }
  }

  void set_file(uint32_t name, std::optional<FileKey> now) {
    std::optional<FileKey>& was = files[name];
    if (was == now) return;
    if (was) {
      auto [first, last] = by_file.equal_range(*was);
      for (auto it = first; it != last; ++it) {
        if (it->second == name) {
          by_file.erase(it);
          break;
        }
      }
    }
    if (now) by_file.emplace(*now, name);
    was = now;
  }

  // Looks at every folder, and at the names of each folder that changed, may have changed
  // unseen (racy), or has a folder above it that changed whether it can hold names.
  void look_at_folders(const std::string& root, int64_t window_ns) {
    const int64_t now = now_ns();
    for (size_t i = 0; i < folders.size(); ++i) {
      Folder& folder = folders[i];
      // The folder itself is followed, as git follows it; nothing below it is.
      const Stamp stamp =
          i == 0 ? stamp_of(root, true) : stamp_of(join_path(root, folder.path), false);
      const bool usable = stamp.is_directory() && (i == 0 || folders[folder.parent].usable);
      const bool changed = folder.racy || stamp != folder.stamp || usable != folder.usable;
      folder.stamp = stamp;
      folder.usable = usable;
      folder.racy =
          stamp.present && std::max(stamp.modified_ns, stamp.changed_ns) >= now - window_ns;
      if (!changed) continue;
      for (const uint32_t name : folder.names) {
        set_file(name, usable ? regular_file(join_path(root, names[name])) : std::nullopt);
      }
    }
  }
};

TrackedNames::TrackedNames(std::string_view folder, std::chrono::nanoseconds racy_window)
    : folder_(folder), root_(absolute_path(folder)), racy_window_(racy_window) {}

TrackedNames::~TrackedNames() = default;

std::vector<std::string> TrackedNames::other_names(const std::vector<std::string>& names) const {
  const std::set<std::string> given(names.begin(), names.end());
  std::vector<FileKey> wanted;
  for (const std::string& name : given) {
    if (below_non_folder(root_, name)) continue;
    const auto info = lstat_path(join_path(root_, name));
    if (!info || info->kind != FileKind::kRegular || info->names < 2) continue;
    const FileKey key{info->device, info->inode};
    if (std::find(wanted.begin(), wanted.end(), key) == wanted.end()) wanted.push_back(key);
  }
  std::vector<std::string> found;
  if (wanted.empty()) return found;

  std::lock_guard lock(mutex_);
  const int64_t window = racy_window_.count();
  // The index found before the names are listed: a change while they are is seen next time.
  if (index_) {
    const int64_t now = now_ns();
    const Stamp stamp = stamp_of(index_->index_path, true);
    if (stamp != index_->index_stamp) {
      index_.reset();
    } else if (index_->index_racy) {
      // Written again within one tick of the clock, the index may look the same: its names tell.
      auto tracked = git_tracked_files(folder_);
      if (!tracked) return found;
      if (tracked->size() > kMaxTrackedNamesLooked) tracked->resize(kMaxTrackedNamesLooked);
      if (*tracked != index_->names) index_.reset();
      if (index_)
        index_->index_racy = std::max(stamp.modified_ns, stamp.changed_ns) >= now - window;
    }
  }
  if (!index_) {
    auto index = std::make_unique<Index>();
    auto path = index_file(folder_, root_);
    if (!path) return found;
    index->index_path = std::move(*path);
    const int64_t now = now_ns();
    index->index_stamp = stamp_of(index->index_path, true);
    index->index_racy =
        std::max(index->index_stamp.modified_ns, index->index_stamp.changed_ns) >= now - window;
    auto tracked = git_tracked_files(folder_);
    if (!tracked) return found;
    index->set_names(std::move(*tracked));
    index_ = std::move(index);
  }
  index_->look_at_folders(root_, window);

  for (const FileKey& key : wanted) {
    auto [first, last] = index_->by_file.equal_range(key);
    for (auto it = first; it != last; ++it) {
      const std::string& name = index_->names[it->second];
      if (given.contains(name)) continue;
      // Looked at once more: what changed since the folders were looked at is not a name.
      if (regular_file(join_path(root_, name)) == key) found.push_back(name);
    }
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

}  // namespace quor::workspace
