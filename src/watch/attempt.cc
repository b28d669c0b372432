#include "watch/attempt.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "govern/data_surfaces.h"
#include "govern/detectors.h"
#include "govern/envelope_builder.h"
#include "util/random.h"
#include "util/unicode.h"
#include "util/utf8.h"
#include "watch/new_files.h"
#include "workspace/files.h"
#include "workspace/git.h"
#include "workspace/hard_links.h"
#include "workspace/paths.h"
#include "workspace/repo_identity.h"

namespace quor::watch {
namespace {

using canonical::Json;
using records::ActionClass;

constexpr std::string_view kToolSchemaHash = "sha256:workspace-watch-v1";
constexpr std::string_view kPolicyId = "quor.github-agent-policy";
constexpr std::string_view kPolicyVersion = "0.1.0";

using Kind = ChangedEntry::Kind;

// A diff's text cut into file sections, each beginning with its "diff --git" line.
std::vector<std::string_view> diff_sections(std::string_view text) {
  constexpr std::string_view kNextHeader = "\ndiff --git ";
  std::vector<std::string_view> sections;
  size_t start = 0;
  while (start < text.size()) {
    size_t next = text.find(kNextHeader, start);
    next = next == std::string_view::npos ? text.size() : next + 1;
    sections.push_back(text.substr(start, next - start));
    start = next;
  }
  return sections;
}

// A section's "diff --git" line: the file it shows.
std::string_view section_header(std::string_view section) {
  return section.substr(0, section.find('\n'));
}

// Appends what one entry's git runs show to a diff, leaving out the sections of files that
// earlier entries showed already (a gone folder and the files below it show the same files).
class DiffText {
 public:
  // Appends the sections of `raw` not shown yet; true when `raw` shows anything.
  bool add(std::string_view raw) {
    const std::string text = util::sanitize_utf8(raw);
    if (util::is_blank(text)) return false;
    for (std::string_view section : diff_sections(text)) {
      const std::string header(section_header(section));
      if (!header.starts_with("diff --git ") || !earlier_.contains(header)) {
        text_ += section;
        current_.insert(header);
      }
    }
    return true;
  }
  // The entry's runs are done: what they showed counts as shown for the next entries. (One run
  // may show a file twice: a file that became a link is a deletion and an addition.)
  void next_entry() {
    earlier_.merge(current_);
    current_.clear();
  }
  std::string take() { return std::move(text_); }

 private:
  std::string text_;
  std::set<std::string> earlier_;
  std::set<std::string> current_;
};

// The entries of a batch without its gone paths that never were files the watch or git knew.
void drop_unknown_gone(const WatchSettings& settings, const BatchBaseline& baseline,
                       std::vector<ChangedEntry>& entries) {
  if (!baseline.known) return;
  std::vector<std::string> unknown;
  for (const ChangedEntry& entry : entries) {
    if (entry.kind == Kind::kGone && !entry.tracked && !baseline.known(entry.name)) {
      unknown.push_back(entry.name);
    }
  }
  if (unknown.empty()) return;
  const auto committed = committed_entries(settings.root, unknown);
  const std::set<std::string> dropped(unknown.begin(), unknown.end());
  std::erase_if(entries, [&](const ChangedEntry& entry) {
    return entry.kind == Kind::kGone && dropped.contains(entry.name) &&
           !committed.contains(entry.name);
  });
}

// Appends, for each governed file that changed since the watch saw it and that the diff does
// not show, the change from what the watch saw.
void add_since_seen(const BatchBaseline& baseline, const std::vector<ChangedEntry>& entries,
                    std::string& diff) {
  for (const ChangedEntry& entry : entries) {
    const auto found = baseline.since_seen.find(entry.name);
    if (found == baseline.since_seen.end()) continue;
    const std::string shown = "diff --git a/" + entry.name + " b/" + entry.name + "\n";
    if (diff.starts_with(shown) || diff.find("\n" + shown) != std::string::npos) continue;
    diff += util::sanitize_utf8(seen_diff(entry.name, found->second.first, found->second.second));
  }
}

}  // namespace

std::vector<ChangedEntry> changed_entries(const WatchSettings& settings,
                                          const std::vector<std::string>& paths,
                                          const workspace::TrackedNames* tracked_names) {
  const std::string root = workspace::absolute_path(settings.root);
  std::map<std::string, ChangedEntry, workspace::PathLess> entries;
  for (const std::string& path : paths) {
    std::string name = workspace::relative_path_bytes(root, path);
    const auto components = workspace::path_components(name);
    if (components.empty() || name == path ||
        std::find(components.begin(), components.end(), "..") != components.end()) {
      continue;  // the folder itself, or not below it
    }
    ChangedEntry entry;
    if (!workspace::below_non_folder(root, name)) {
      const auto info = workspace::lstat_path(path);
      if (info && info->kind == workspace::FileKind::kLink) {
        entry.kind = Kind::kLink;
      } else if (info && info->kind == workspace::FileKind::kRegular) {
        entry.kind = Kind::kFile;
      } else if (info) {
        continue;  // a folder, or another thing git does not store
      }
    }
    entry.name = name;
    entries.emplace(std::move(name), std::move(entry));
  }
  if (entries.empty()) return {};

  std::vector<std::string> names;
  for (const auto& [name, entry] : entries) names.push_back(name);
  // Names the index holds, and the tracked files below each name.
  const std::vector<std::string> listed = workspace::git_tracked_paths(settings.root, names);
  const std::set<std::string> tracked(listed.begin(), listed.end());
  std::vector<std::string> files;
  for (const std::string& name : names) {
    const Kind kind = entries.at(name).kind;
    if (kind == Kind::kFile) {
      files.push_back(name);
      continue;
    }
    // What git tracks below a gone path or a link is gone with it, each file an entry.
    const std::string prefix = name + "/";
    bool folder = false;
    for (const std::string& below : listed) {
      if (!below.starts_with(prefix)) continue;
      entries.try_emplace(below, ChangedEntry{below, Kind::kGone});
      folder = true;
    }
    // A gone folder is the files it held; a link in its place is an entry of its own.
    if (folder && kind == Kind::kGone && !tracked.contains(name)) entries.erase(name);
  }
  for (auto& [name, entry] : entries) entry.tracked = tracked.contains(name);
  // Another name of a changed file is a changed file too: each tracked name, and each governed
  // name git does not track.
  std::optional<workspace::TrackedNames> once;
  if (!tracked_names) tracked_names = &once.emplace(settings.root);
  std::vector<std::string> untracked;
  for (std::string& other : tracked_names->other_names(files, &untracked)) {
    const bool is_tracked = !std::binary_search(untracked.begin(), untracked.end(), other);
    entries.try_emplace(other, ChangedEntry{other, Kind::kFile, is_tracked});
  }
  std::vector<ChangedEntry> out;
  out.reserve(entries.size());
  for (auto& [name, entry] : entries) out.push_back(std::move(entry));
  return out;
}

std::string git_workspace_diff(const WatchSettings& settings,
                               const std::vector<ChangedEntry>& entries) {
  const std::string root = workspace::absolute_path(settings.root);
  const BatchGit git(settings.root);
  // Files git does not track are shown together: a burst of new files costs no run each.
  std::vector<std::string> untracked;
  for (const ChangedEntry& entry : entries) {
    if (entry.kind == Kind::kFile && !entry.tracked) untracked.push_back(entry.name);
  }
  NewFileDiffs added(git, root, untracked, settings.git_alternates_in_environment);
  DiffText diff;
  for (const ChangedEntry& entry : entries) {
    if (entry.kind == Kind::kFile && !entry.tracked) {
      if (auto shown = added.take(entry.name)) {
        diff.add(*shown);
        diff.next_entry();
        continue;
      }
    }
    const workspace::GitOutput against_head =
        git.run(workspace::safe_diff_args({"HEAD", "--", entry.name}));
    // "diff HEAD" fails when there is no commit (or no repository): then everything is new.
    const bool compared = against_head.success;
    switch (entry.kind) {
      case Kind::kLink:
        // Git shows a link it tracks itself; a new one, as git would once it is added, comes
        // before what git shows below its name (the files of a folder it replaced).
        if (!entry.tracked || !compared) {
          if (const auto target = workspace::read_link(workspace::join_path(root, entry.name))) {
            diff.add(workspace::new_link_diff(entry.name, *target));
          }
        }
        if (compared) diff.add(against_head.out);
        break;
      case Kind::kFile:
        if (diff.add(against_head.out)) break;
        // An unchanged tracked file shows nothing and stays out.
        if (entry.tracked && compared) break;
        diff.add(new_file_diff_by_git(git, root, entry.name));
        break;
      case Kind::kGone:
        diff.add(against_head.out);
        break;
    }
    diff.next_entry();
  }
  return diff.take();
}

std::optional<records::CanonicalActionEnvelope> build_watch_attempt(
    const WatchSettings& settings, const std::vector<std::string>& paths,
    const std::set<std::string>& left_out, const workspace::TrackedNames* tracked,
    const BatchBaseline* baseline) {
  std::vector<ChangedEntry> entries;
  std::vector<std::string> relative;
  std::vector<ChangedEntry> changed = changed_entries(settings, paths, tracked);
  if (baseline) drop_unknown_gone(settings, *baseline, changed);
  for (ChangedEntry& entry : changed) {
    std::string text = util::sanitize_utf8(entry.name);
    if (left_out.contains(text)) continue;
    relative.push_back(std::move(text));
    entries.push_back(std::move(entry));
  }
  if (entries.empty()) return std::nullopt;
  std::string diff = git_workspace_diff(settings, entries);
  if (baseline) add_since_seen(*baseline, entries, diff);
  if (util::is_blank(diff)) return std::nullopt;

  const std::string slug = workspace::repo_slug_for_dir(settings.root, settings.github_web_host);
  const std::string agent_id = attempt_agent_id(settings.agent_id);
  const std::optional<std::string> session_id = attempt_session_id(settings.session_id);

  const govern::DetectorText detector_text(diff);
  const ActionClass action_class = govern::patch_class(relative, detector_text);
  const govern::DataSurfaces surfaces = govern::data_surfaces_of(relative, detector_text);

  Json payload = Json::object();
  Json surface_list = Json::array();
  for (std::string_view surface : surfaces) surface_list.push_back(std::string(surface));
  payload["data_surfaces"] = std::move(surface_list);
  Json path_list = Json::array();
  for (const std::string& path : relative) path_list.push_back(path);
  payload["paths"] = std::move(path_list);
  payload["session_id"] = session_id ? Json(*session_id) : Json();
  payload["source"] = "local-workspace";
  payload["watch_root"] = util::sanitize_utf8(settings.root);

  records::CanonicalActionEnvelope envelope;
  envelope.envelope_version = "1";
  envelope.attempt_id = "attempt-" + util::uuid_v4();
  envelope.agent_id = agent_id;
  envelope.tool_id = std::string(records::kWatchToolId);
  envelope.action_class = action_class;
  envelope.resource_scope = "repo:" + slug;
  envelope.environment = "local-" + agent_id;
  envelope.repo = slug;
  envelope.branch = workspace::git_current_branch(settings.root);
  envelope.base_sha = workspace::git_short_head(settings.root);
  envelope.head_sha = std::nullopt;
  envelope.tool_schema_hash = std::string(kToolSchemaHash);
  envelope.policy_id = std::string(kPolicyId);
  envelope.policy_version = std::string(kPolicyVersion);
  payload["diff"] = std::move(diff);  // last: the detectors above read it in place
  envelope.payload = std::move(payload);
  return envelope;
}

}  // namespace quor::watch
