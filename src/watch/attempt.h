#pragma once

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "records/envelope.h"
#include "watch/seen_files.h"
#include "watch/settings.h"
#include "workspace/hard_links.h"

// One batch of changed files of the watched folder turned into one action envelope, decided
// like an agent's tool call: the changed entries as git names them, their git diff, the
// riskiest class among them, the data surfaces of paths and diff, and the local agent's
// identity. Runs git and reads files: called on the watch thread without the runtime lock.
//
// Nothing is read through a link: a link is an entry of its own, shown as git stores it (mode
// 120000 and its target text), and a path below a link is gone from the working tree, as git
// counts it.
namespace quor::watch {

// One changed entry of the watched folder.
struct ChangedEntry {
  enum class Kind {
    kFile,  // a regular file now
    kLink,  // a symbolic link now, whatever it leads to
    kGone,  // deleted, moved away, or below something that is no folder now (a link)
  };
  std::string name;  // relative to the folder, bytes as on disk, as git names it
  Kind kind = Kind::kGone;
  bool tracked = false;  // git's index holds this very name
};

// The entries a batch changed (absolute paths below settings.root), in path order, each once:
// the batch's files, links and gone paths (folders and other things that exist are left out);
// for a gone path or a link, every file git tracks below it (gone with it); for a file with
// more than one name, every other name git tracks for it in the folder and every governed name
// of it git does not track (workspace/hard_links.h).
// `tracked_names`: the folder's tracked names, kept between batches; none: looked up afresh.
std::vector<ChangedEntry> changed_entries(const WatchSettings& settings,
                                          const std::vector<std::string>& paths,
                                          const workspace::TrackedNames* tracked_names = nullptr);

// The diff of `entries`, joined without separator, bytes that are not UTF-8 replaced by U+FFFD,
// each file's section once however many entries show it. Per entry: "git diff HEAD -- <name>"
// (git shows a tracked link as a link and a path below a link as deleted); for a link git does
// not track as itself, or with no HEAD to compare with, first the link as new (new_link_diff);
// for a file that "diff HEAD" shows nothing for and git does not track (or with no HEAD), the
// whole file as added as "git diff --no-index -- /dev/null <name>" shows it, only while it is a
// regular file outside any link, before and after it is read (the untracked files of a batch
// together, mostly written in process: watch/new_files.h). A tracked file changed back to its
// committed content thus contributes nothing. Git gets each name's own bytes, relative to the
// folder; the configuration is read once for all the batch's runs.
std::string git_workspace_diff(const WatchSettings& settings,
                               const std::vector<ChangedEntry>& entries);

// What the watch knows of a batch's files beyond git.
struct BatchBaseline {
  // Governed files whose content differs from what the watch last saw, by entry name: that
  // content and the content now. Where git shows nothing for such a file (the change was
  // committed, or git's index flags hide it), the diff shows the change from the one to the
  // other (seen_diff).
  std::map<std::string, std::pair<SeenFile, SeenFile>> since_seen;
  // Whether the watch saw `name` existing: a gone entry that git's index and the last commit do
  // not hold as a file (a folder, a temporary file made and gone within the batch) is left out
  // unless it did. Unset: every gone entry stays.
  std::function<bool(const std::string& name)> known;
};

// The envelope of a batch (absolute paths), or none when no entry is left or their diff is
// blank. `left_out`: entry paths (as the payload names them) to leave out, for files an agent
// hook already recorded. Its payload holds data_surfaces, diff, paths (the entries' paths in
// path order, texts relative to the watched folder), session_id, source "local-workspace" and
// watch_root. The class is the riskiest of the paths' classes (on equal rank, the path that
// sorts later), or secret_change when the diff holds a secret. `baseline`: see BatchBaseline.
std::optional<records::CanonicalActionEnvelope> build_watch_attempt(
    const WatchSettings& settings, const std::vector<std::string>& paths,
    const std::set<std::string>& left_out = {}, const workspace::TrackedNames* tracked = nullptr,
    const BatchBaseline* baseline = nullptr);

}  // namespace quor::watch
