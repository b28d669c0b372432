/*
 * Reads the governed files of the watched folder into SeenFile snapshots, asks git for the HEAD
 * commit and for the objects it holds under given names, renders a whole-file diff between two
 * snapshots, and keeps one snapshot per name in SeenFiles. read_seen produces what see and settle
 * store, and a stored last or before_held snapshot is what seen_diff compares with.
 * committed_entries parses one ls-tree run, and committed_blobs narrows it to files.
 */
#include "watch/seen_files.h"

#include <string_view>
#include <utility>
#include <vector>

#include "govern/path_classify.h"
#include "records/enums.h"
#include "util/hex.h"
#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/paths.h"

namespace quor::watch {
namespace {

using records::ActionClass;

// Any NUL byte marks the content as binary, so seen_diff shows digests for it instead of lines.
bool is_text(const std::string& content) { return content.find('\0') == std::string::npos; }

// The lines of `text`, each prefixed with `sign`; a last line without its line break is marked
// as git marks it.
void append_lines(std::string& out, const std::string& text, char sign) {
  // An empty text appends nothing, because the loop never starts.
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    out += sign;
    if (end == std::string::npos) {
      out.append(text, start, std::string::npos);
      // Example: "a\nb" with '-' gives "-a\n-b\n" followed by the no-newline marker line.
      out += "\n\\ No newline at end of file\n";
      return;
    }
    out.append(text, start, end + 1 - start);
    start = end + 1;
  }
}

size_t line_count(const std::string& text) {
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  // Counts line breaks, plus one for a last line without one: "a\nb" gives 2, "a\n" gives 1, ""
  // gives 0.
  return lines + (!text.empty() && text.back() != '\n');
}

// The hunk always covers the whole file: 0 lines gives "0,0", 3 lines gives "1,3".
std::string range(size_t lines) {
  if (lines == 0) return "0,0";
  return "1," + std::to_string(lines);
}

}  // namespace

// Only these six classes count as governed; every other class falls to default and is not
// compared.
bool is_governed_name(std::string_view name) {
  switch (govern::classify_path(name).value()) {
    case ActionClass::kModifyGithubActions:
    case ActionClass::kSecretChange:
    case ActionClass::kDeploy:
    case ActionClass::kIamChange:
    case ActionClass::kDependencyChange:
    case ActionClass::kConnectorConfig:
      return true;
    default:
      return false;
  }
}

std::optional<SeenFile> read_seen(const std::string& root, const std::string& name) {
  // A name reached through something that is not a folder reads as gone rather than unreadable, so
  // it compares as a deletion.
  if (workspace::below_non_folder(root, name)) return SeenFile{};
  const std::string path = workspace::join_path(root, name);
  const auto info = workspace::lstat_path(path);
  // When lstat fails, the name reads as gone: exists stays false.
  if (!info) return SeenFile{};
  // lstat does not follow links, so a link, a folder or any other non-regular entry gives none
  // rather than a snapshot.
  if (info->kind != workspace::FileKind::kRegular) return std::nullopt;
  auto content = workspace::read_regular_file(path);
  if (!content) return std::nullopt;
  SeenFile seen;
  seen.exists = true;
  seen.digest = util::sha256(*content);
  seen.blob_id = util::git_blob_id(*content);
  // The digest and the blob id always cover the full content, but the text is kept only up to
  // kKeptBytes; a larger file gets a digest-only diff.
  if (content->size() <= kKeptBytes) seen.content = std::move(*content);
  return seen;
}

std::string head_commit(const std::string& root) {
  const workspace::GitOutput git =
      workspace::run_git(root, {"rev-parse", "--verify", "-q", "HEAD^{commit}"});
  // When git fails, for example when there is no commit yet, the result is empty.
  if (!git.success) return {};
  std::string id = git.out;
  while (!id.empty() && (id.back() == '\n' || id.back() == '\r')) id.pop_back();
  return id;
}

std::map<std::string, CommittedEntry> committed_entries(const std::string& root,
                                                        const std::vector<std::string>& names) {
  std::map<std::string, CommittedEntry> entries;
  // Returning early on an empty list means git is never run to list the whole tree.
  if (names.empty()) return entries;
  // With -z, records end in NUL and names come unquoted; --full-tree reads names from the top of
  // the repository.
  std::vector<std::string> args = {"ls-tree", "-z", "--full-tree", "HEAD", "--"};
  args.insert(args.end(), names.begin(), names.end());
  const workspace::GitOutput git = workspace::run_git(root, args);
  if (!git.success) return entries;
  // "<mode> SP <type> SP <object> TAB <name> NUL"
  std::string_view rest = git.out;
  while (!rest.empty()) {
    const size_t end = rest.find('\0');
    const std::string_view line = rest.substr(0, end);
    // A final NUL leaves rest empty, which ends the loop.
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    const size_t tab = line.find('\t');
    const size_t type = line.find(' ');
    const size_t object = type == std::string_view::npos ? type : line.find(' ', type + 1);
    // The type lies between the first and second space, and the object between the second space
    // and the tab; a record without these, or whose second space comes after the tab, is skipped.
    if (tab == std::string_view::npos || object == std::string_view::npos || object > tab) continue;
    const std::string_view kind = line.substr(type + 1, object - type - 1);
    // Folders are left out; blob and commit entries are kept.
    if (kind == "tree") continue;
    entries.emplace(
        std::string(line.substr(tab + 1)),
        CommittedEntry{std::string(kind), std::string(line.substr(object + 1, tab - object - 1))});
  }
  return entries;
}

std::map<std::string, std::string> committed_blobs(const std::string& root,
                                                   const std::vector<std::string>& names) {
  std::map<std::string, std::string> blobs;
  for (auto& [name, entry] : committed_entries(root, names)) {
    // Submodule entries of type "commit" are dropped here.
    if (entry.type == "blob") blobs.emplace(name, std::move(entry.object));
  }
  return blobs;
}

std::string seen_diff(const std::string& name, const SeenFile& before, const SeenFile& after) {
  std::string out = "diff --git a/" + name + " b/" + name + "\n";
  if (!before.exists) out += "new file\n";
  if (!after.exists) out += "deleted file\n";
  // A missing side shows as empty text; an existing side is shown only when its text was kept and
  // holds no NUL.
  const bool shown_before = !before.exists || (before.content && is_text(*before.content));
  const bool shown_after = !after.exists || (after.content && is_text(*after.content));
  if (!shown_before || !shown_after) {
    const auto digest = [](const SeenFile& file) {
      return file.exists ? "sha256:" + util::hex_lower(util::digest_bytes(file.digest))
                         : std::string("none");
    };
    return out + "content " + digest(before) + ".." + digest(after) + "\nBinary files " +
           (before.exists ? "a/" + name : "/dev/null") + " and " +
           (after.exists ? "b/" + name : "/dev/null") + " differ\n";
  }
  // The static empty string gives a missing side a reference that outlives the call.
  static const std::string kNone;
  const std::string& old_text = before.exists ? *before.content : kNone;
  const std::string& new_text = after.exists ? *after.content : kNone;
  out += before.exists ? "--- a/" + name + "\n" : "--- /dev/null\n";
  out += after.exists ? "+++ b/" + name + "\n" : "+++ /dev/null\n";
  // Example: old "a\nb\n" and a deleted new side give "@@ -1,2 +0,0 @@".
  out += "@@ -" + range(line_count(old_text)) + " +" + range(line_count(new_text)) + " @@\n";
  append_lines(out, old_text, '-');
  append_lines(out, new_text, '+');
  return out;
}

const SeenFile* SeenFiles::last(const std::string& name) const {
  const auto found = files_.find(name);
  // The pointer refers into the map, so a later see or settle of the same name changes what it
  // shows.
  return found == files_.end() ? nullptr : &found->second.last;
}

const SeenFile* SeenFiles::before_held(const std::string& name) const {
  const auto found = files_.find(name);
  if (found == files_.end() || !found->second.before_held) return nullptr;
  return &*found->second.before_held;
}

// The names come in the map's unspecified order.
std::vector<std::string> SeenFiles::names() const {
  std::vector<std::string> out;
  out.reserve(files_.size());
  for (const auto& [name, entry] : files_) out.push_back(name);
  return out;
}

// When not held, any kept before-content is dropped. When held and none is kept yet, the previous
// last becomes the before-content. When one is already kept, it stays: the first of a row of held
// changes wins.
void SeenFiles::see(const std::string& name, SeenFile file, bool held) {
  auto [found, added] = files_.try_emplace(name);
  Entry& entry = found->second;
  if (!held) {
    entry.before_held.reset();
  } else if (!entry.before_held && !added) {
    // Of a file never seen before, the content before the change is not known.
    entry.before_held = std::move(entry.last);
  }
  entry.last = std::move(file);
}

void SeenFiles::settle(const std::string& name, SeenFile file) {
  // operator[] creates the entry when the name was never seen.
  Entry& entry = files_[name];
  entry.before_held.reset();
  entry.last = std::move(file);
}

}  // namespace quor::watch
