#pragma once

#include <optional>
#include <string>
#include <vector>

#include "records/envelope.h"
#include "watch/settings.h"

// One batch of changed files of the watched folder turned into one action envelope, decided
// like an agent's tool call: the files that still are files or are gone, their git diff, the
// riskiest class among them, the data surfaces of paths and diff, and the local agent's
// identity. Runs git and reads files: called on the watch thread without the runtime lock.
namespace quor::watch {

// True when `path` is a link (git records the link itself, whatever it leads to), a regular
// file now, or its metadata cannot be read at all (it was deleted or moved away); false for
// folders and other things that exist.
bool keep_file_or_gone(const std::string& path);

// The diff of `paths` (absolute, below settings.root), joined without separator, bytes that are
// not UTF-8 replaced by U+FFFD. Per path that is not a folder now (a link is not one, git shows
// the link's own text): "git diff HEAD -- <path>"; when that shows nothing, a path git does not
// track (one "ls-files" for all of them), or any path when there is no HEAD to compare with, is
// shown whole as added with "git diff --no-index -- /dev/null <path>" (which shows nothing for
// a link to a folder). A tracked file changed back to its committed content thus contributes
// nothing. Git gets each path's own bytes, relative to the folder.
std::string git_workspace_diff(const WatchSettings& settings,
                               const std::vector<std::string>& paths);

// The envelope of a batch (absolute paths in batch order), or none when no path is left or
// their diff is blank. Its payload holds data_surfaces, diff, paths (texts relative to the
// watched folder), session_id, source "local-workspace" and watch_root.
std::optional<records::CanonicalActionEnvelope> build_watch_attempt(
    const WatchSettings& settings, const std::vector<std::string>& paths);

}  // namespace quor::watch
