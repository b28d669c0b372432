#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "util/hash.h"

// What the watch last saw of the governed files of its folder (those whose path class is one a
// room may protect: workflows, secrets, deploy, access, dependency and connector settings), so
// that a change reaching such a file is recorded whether or not git still reports it: committed
// before the watch looked, written by a reset or a merge, or hidden by git's index flags.
// Used by the watch thread only; a few files, each kept up to kKeptBytes.
namespace quor::watch {

// Whether changes of `name` (relative to the folder) are compared with what the watch saw.
bool is_governed_name(std::string_view name);

// One file's content as seen: a digest of all of it, and the text while it is small enough to
// show a diff from.
struct SeenFile {
  bool exists = false;
  util::Sha256Digest digest{};
  std::optional<std::string> content;  // when exists and at most kKeptBytes long
  std::string blob_id;                 // git's object id of the content, when exists
  std::string head;                    // the commit HEAD named when it was seen; may be empty

  // Same content (or both gone).
  bool same(const SeenFile& other) const {
    return exists == other.exists && (!exists || digest == other.digest);
  }
};

// At most this many bytes of a file's content are kept to show a diff from.
inline constexpr size_t kKeptBytes = 1 << 20;

// `name` (relative to `root`) as it is now: gone when nothing is there or something below no
// folder leads to it; none when it is there but no regular file that reads (a folder, a link,
// a file that cannot be opened). Never follows a link.
std::optional<SeenFile> read_seen(const std::string& root, const std::string& name);

// The commit HEAD names in `root`, in full; empty when there is none (or git cannot tell).
std::string head_commit(const std::string& root);

// An entry of a commit's tree: its type ("blob" for a file or a link, "commit" for a submodule)
// and object id.
struct CommittedEntry {
  std::string type;
  std::string object;
};

// The entries the commit HEAD holds under `names` (relative to `root`), folders left out, by
// name; one git run. None when there is no commit.
std::map<std::string, CommittedEntry> committed_entries(const std::string& root,
                                                        const std::vector<std::string>& names);

// git's object ids of the files the commit HEAD holds under `names` (relative to `root`), by
// name; one git run.
std::map<std::string, std::string> committed_blobs(const std::string& root,
                                                   const std::vector<std::string>& names);

// A diff section, in git's form, from `before` to `after` of `name`: the whole text replaced,
// or, when either side's text is not kept or is not text, their digests.
std::string seen_diff(const std::string& name, const SeenFile& before, const SeenFile& after);

class SeenFiles {
 public:
  // What the watch last saw of `name`; none when it never looked.
  const SeenFile* last(const std::string& name) const;
  // The content `name` had before the change of it that waits for review; none when no change
  // of it waits (as far as the watch knows).
  const SeenFile* before_held(const std::string& name) const;

  // Every name seen.
  std::vector<std::string> names() const;

  // `name` was seen as `file`, and a change of it was recorded or found none: `held` when that
  // change waits for review. The content before a held change stays the one before the first of
  // a row of held changes (each withdraws the one before it).
  void see(const std::string& name, SeenFile file, bool held);
  // `name`, seen as `file`, is back to its content before the held change: none waits now.
  void settle(const std::string& name, SeenFile file);

 private:
  struct Entry {
    SeenFile last;
    std::optional<SeenFile> before_held;
  };
  std::unordered_map<std::string, Entry> files_;
};

}  // namespace quor::watch
