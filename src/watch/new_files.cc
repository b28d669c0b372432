#include "watch/new_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <set>
#include <string_view>
#include <utility>

#include "util/hash.h"
#include "workspace/added_file.h"
#include "workspace/files.h"
#include "workspace/paths.h"

namespace quor::watch {
namespace {

constexpr size_t kNamesPerRun = 1000;
// Larger files are left to git, which reads them whole as well.
constexpr off_t kLargestInProcess = 64 << 20;

// A regular file below no link, as it is now; nothing otherwise.
std::optional<workspace::FileInfo> plain_file(const std::string& root, const std::string& name) {
  if (workspace::below_non_folder(root, name)) return std::nullopt;
  auto info = workspace::lstat_path(workspace::join_path(root, name));
  if (!info || info->kind != workspace::FileKind::kRegular) return std::nullopt;
  return info;
}

struct NewFile {
  std::string content;
  bool executable = false;
};

// The content of `name` while it is the same regular file below no link before and after the
// read (as new_file_diff_by_git asks); none otherwise, or when it is too large to hold here.
std::optional<NewFile> read_new_file(const std::string& root, const std::string& name,
                                     bool* too_large) {
  const auto before = plain_file(root, name);
  if (!before) return std::nullopt;
  const int fd = ::open(workspace::join_path(root, name).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  NewFile file;
  bool read_all = false;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == before->device &&
      st.st_ino == before->inode) {
    if (st.st_size > kLargestInProcess) {
      *too_large = true;
    } else {
      file.executable = (st.st_mode & S_IXUSR) != 0;
      file.content.reserve(static_cast<size_t>(st.st_size));
      char buffer[64 * 1024];
      while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          read_all = got == 0;
          break;
        }
        file.content.append(buffer, static_cast<size_t>(got));
      }
    }
  }
  ::close(fd);
  if (!read_all) return std::nullopt;
  const auto after = plain_file(root, name);
  if (!after || after->device != before->device || after->inode != before->inode) {
    return std::nullopt;
  }
  return file;
}

// A configuration value as git reads a boolean; none when it is no boolean.
std::optional<bool> git_bool(const std::optional<std::string>& value) {
  if (!value) return true;  // "[core] quotePath" alone
  std::string lower;
  for (const char c : *value) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  if (lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "false" || lower == "no" || lower == "off" || lower.empty()) return false;
  char* end = nullptr;
  const long number = std::strtol(lower.c_str(), &end, 10);
  if (end != lower.c_str() && *end == '\0') return number != 0;
  return std::nullopt;
}

std::string lower_ascii(std::string_view text) {
  std::string lower;
  for (const char c : text) lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c);
  return lower;
}

// What the configuration means for a diff written in process.
struct InProcessSettings {
  bool usable = true;          // nothing in the configuration changes the text beyond the style
  bool converts_crlf = false;  // core.autocrlf: a CR before a line feed may be taken out
  workspace::AddedFileStyle style;
};

InProcessSettings in_process_settings(const workspace::GitConfigEntries& config) {
  InProcessSettings settings;
  std::optional<std::string> color_ui;
  std::optional<std::string> color_diff;
  for (const auto& [key, value] : config) {
    if (key == "core.quotepath") {
      const auto quote = git_bool(value);
      if (!quote) settings.usable = false;
      settings.style.quote_high = quote.value_or(true);
    } else if (key == "core.autocrlf") {
      settings.converts_crlf = git_bool(value).value_or(true);
    } else if (key == "color.ui") {
      color_ui = value.value_or("");
    } else if (key == "color.diff") {
      color_diff = value.value_or("");
    } else if (key == "diff.noprefix" || key == "diff.mnemonicprefix" || key == "diff.srcprefix" ||
               key == "diff.dstprefix" || key == "core.bigfilethreshold") {
      settings.usable = false;  // other names, or large files shown as binary
    } else if (key == "extensions.objectformat" && lower_ascii(value.value_or("")) != "sha1") {
      settings.usable = false;  // object ids of another hash
    }
  }
  // Colour only when forced: git's output here goes to a pipe.
  for (const auto& color : {color_ui, color_diff}) {
    if (color && lower_ascii(*color) == "always") settings.usable = false;
  }
  return settings;
}

// Attributes that change what git shows for a file (another diff driver, a conversion of its
// content); the end-of-line ones only matter for content holding a CR.
bool attributes_change_content(const std::set<std::string>& attributes) {
  for (const char* name : {"diff", "binary", "filter", "ident", "working-tree-encoding"}) {
    if (attributes.contains(name)) return true;
  }
  return false;
}

bool attributes_convert_eol(const std::set<std::string>& attributes) {
  return attributes.contains("text") || attributes.contains("eol") || attributes.contains("crlf");
}

// The attributes set (or unset, or given a value) for each of `names`, by "check-attr -a";
// none when git could not tell.
std::optional<std::map<std::string, std::set<std::string>>> attributes_of(
    const BatchGit& git, const std::vector<std::string>& names) {
  std::map<std::string, std::set<std::string>> attributes;
  for (size_t start = 0; start < names.size(); start += kNamesPerRun) {
    std::vector<std::string> args = {"check-attr", "-z", "-a", "--"};
    for (size_t i = start; i < names.size() && i < start + kNamesPerRun; ++i) {
      args.push_back(names[i]);
    }
    const workspace::GitOutput out = git.run(args);
    if (!out.success) return std::nullopt;
    // Records of three NUL-terminated fields: path, attribute, value.
    std::vector<std::string_view> fields;
    size_t at = 0;
    while (at < out.out.size()) {
      size_t end = out.out.find('\0', at);
      if (end == std::string::npos) end = out.out.size();
      fields.emplace_back(out.out.data() + at, end - at);
      at = end + 1;
    }
    if (fields.size() % 3 != 0) return std::nullopt;
    for (size_t i = 0; i < fields.size(); i += 3) {
      attributes[std::string(fields[i])].emplace(fields[i + 1]);
    }
  }
  return attributes;
}

// The names HEAD shows something for (the name itself or files below it, as "diff HEAD --
// <name>" would): those are shown as tracked files are. All of them when git could not tell.
std::set<std::string> shown_against_head(const BatchGit& git,
                                         const std::vector<std::string>& names) {
  std::set<std::string> shown;
  std::optional<bool> head_exists;
  for (size_t start = 0; start < names.size(); start += kNamesPerRun) {
    const size_t stop = std::min(names.size(), start + kNamesPerRun);
    std::vector<std::string> args = workspace::safe_diff_args(
        {"--relative", "--name-only", "-z", "--no-renames", "HEAD", "--"});
    for (size_t i = start; i < stop; ++i) args.push_back(names[i]);
    const workspace::GitOutput out = git.run(args);
    if (!out.success) {
      // With no commit yet (or no repository) "diff HEAD" shows nothing: every file is new.
      if (!head_exists) {
        const workspace::GitOutput head = git.run({"rev-parse", "--verify", "--quiet", "HEAD"});
        head_exists = !head.started || head.success;
      }
      if (*head_exists) shown.insert(names.begin() + start, names.begin() + stop);
      continue;
    }
    std::set<std::string> listed;
    size_t at = 0;
    while (at < out.out.size()) {
      size_t end = out.out.find('\0', at);
      if (end == std::string::npos) end = out.out.size();
      if (end > at) listed.insert(out.out.substr(at, end - at));
      at = end + 1;
    }
    for (size_t i = start; i < stop; ++i) {
      const std::string& name = names[i];
      const auto below = listed.lower_bound(name + "/");
      if (listed.contains(name) || (below != listed.end() && below->starts_with(name + "/"))) {
        shown.insert(name);
      }
    }
  }
  return shown;
}

// The length of the all-zero id in the "index" line of a diff git wrote; none without one.
std::optional<size_t> null_digits_of(std::string_view diff) {
  const size_t index = diff.find("\nindex ");
  if (index == std::string_view::npos) return std::nullopt;
  const size_t start = index + 7;
  const size_t dots = diff.find("..", start);
  if (dots == std::string_view::npos || dots == start) return std::nullopt;
  for (size_t i = start; i < dots; ++i) {
    if (diff[i] != '0') return std::nullopt;
  }
  return dots - start;
}

}  // namespace

BatchGit::BatchGit(std::string folder)
    : folder_(std::move(folder)), config_(workspace::git_config_entries(folder_)) {
  if (config_) drivers_ = workspace::filter_drivers_of(*config_);
}

workspace::GitOutput BatchGit::run(const std::vector<std::string>& args) const {
  if (!config_) return {};
  return workspace::run_git(folder_, args, drivers_);
}

std::string new_file_diff_by_git(const BatchGit& git, const std::string& root,
                                 const std::string& name) {
  const auto before = plain_file(root, name);
  if (!before) return {};
  workspace::GitOutput out =
      git.run(workspace::safe_diff_args({"--no-index", "--", "/dev/null", name}));
  const auto after = plain_file(root, name);
  if (!after || after->device != before->device || after->inode != before->inode) return {};
  return std::move(out.out);
}

NewFileDiffs::NewFileDiffs(const BatchGit& git, const std::string& root,
                           const std::vector<std::string>& names, bool environment_alternates) {
  if (names.empty()) return;
  const std::set<std::string> against_head = shown_against_head(git, names);
  std::vector<std::string> fresh;
  for (const std::string& name : names) {
    if (!against_head.contains(name)) fresh.push_back(name);
  }
  const auto by_git = [&](const std::string& name) {
    diffs_[name] = new_file_diff_by_git(git, root, name);
    ++shown_by_git_;
  };

  InProcessSettings settings;
  if (git.config()) settings = in_process_settings(*git.config());
  if (environment_alternates) settings.usable = false;
  std::optional<std::map<std::string, std::set<std::string>>> attributes;
  // One file alone is as cheap to show by git.
  if (settings.usable && fresh.size() > 1) attributes = attributes_of(git, fresh);
  if (!attributes) {
    for (const std::string& name : fresh) by_git(name);
    return;
  }

  // The abbreviation length in use: the all-zero id is never lengthened, so git's own diff of
  // the first file written here tells it (of the next, should that one be gone by then).
  constexpr size_t kLengthTries = 3;
  size_t tries = 0;
  std::optional<size_t> null_digits;
  std::optional<workspace::ObjectAbbreviations> objects;
  // Each file read in turn and written at once: one file's content held at a time.
  for (const std::string& name : fresh) {
    const auto found = attributes->find(name);
    const std::set<std::string> none;
    const std::set<std::string>& set = found == attributes->end() ? none : found->second;
    bool too_large = false;
    auto file =
        attributes_change_content(set) ? std::nullopt : read_new_file(root, name, &too_large);
    if (!file) {
      // Gone, or no regular file now, shows nothing, as git shows nothing then either.
      if (too_large || attributes_change_content(set) || plain_file(root, name)) {
        by_git(name);
      } else {
        diffs_[name] = "";
      }
      continue;
    }
    const bool has_cr = file->content.find('\r') != std::string::npos;
    if (has_cr && (settings.converts_crlf || attributes_convert_eol(set))) {
      by_git(name);
      continue;
    }
    if (!null_digits && tries < kLengthTries) {
      ++tries;
      by_git(name);
      null_digits = null_digits_of(diffs_[name]);
      if (null_digits) {
        const workspace::GitOutput dir = git.run({"rev-parse", "--git-path", "objects"});
        std::string path = dir.success ? dir.out : std::string();
        while (path.ends_with('\n')) path.pop_back();
        if (!path.empty()) {
          objects = workspace::ObjectAbbreviations::open(
              path.starts_with('/') ? path : workspace::join_path(root, path));
        }
        settings.style.null_digits = *null_digits;
      }
      continue;
    }
    if (!objects) {
      by_git(name);
      continue;
    }
    const std::string blob =
        objects->abbreviate(util::git_blob_id(file->content), settings.style.null_digits);
    diffs_[name] =
        workspace::added_file_diff(name, file->content, file->executable, blob, settings.style);
  }
}

std::optional<std::string> NewFileDiffs::take(const std::string& name) {
  const auto found = diffs_.find(name);
  if (found == diffs_.end()) return std::nullopt;
  std::string diff = std::move(found->second);
  diffs_.erase(found);
  return diff;
}

}  // namespace quor::watch
